#!/usr/bin/env bash
# Installs what is missing, builds zemlo in Release and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
extra=()
[[ "$(uname -s)" == Darwin ]] && extra+=(-DOPENSSL_ROOT_DIR="$(brew --prefix openssl@3)")
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZEMLO_TESTS=OFF "${extra[@]}" >/dev/null
cmake --build build/release --target zemlo -j"$(getconf _NPROCESSORS_ONLN)"
exec build/release/zemlo
