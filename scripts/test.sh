#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and
# runs every test, then runs the concurrency tests again under the thread
# sanitizer. The last line is CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
extra=()
[[ "$(uname -s)" == Darwin ]] && extra+=(-DOPENSSL_ROOT_DIR="$(brew --prefix openssl@3)")
jobs="$(getconf _NPROCESSORS_ONLN)"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLO_WERROR=ON "${extra[@]}" >/dev/null
cmake --build build/test -j"$jobs"
(cd build/test && ctest --output-on-failure -j"$jobs")

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLO_WERROR=ON \
  -DZEMLO_SANITIZE=thread "${extra[@]}" >/dev/null
cmake --build build/tsan --target unit_tests -j"$jobs"
cd build/tsan
TSAN_OPTIONS="halt_on_error=1" ctest --output-on-failure -j"$jobs" -L unit -R 'Concurrent'
