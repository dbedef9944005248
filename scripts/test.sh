#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and
# runs every test, then a short run of each fuzz target and the sanitizer
# runs. The last line is CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib/build.sh

configure build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo "$(line_tables 2)" -DZEMLO_WERROR=ON
cmake --build build/test -j"$jobs"
(cd build/test && ctest --output-on-failure -j"$jobs")
# libFuzzer comes with Debian's clang; elsewhere the fuzz smoke is skipped.
if [[ "$(uname -s)" == Linux ]]; then scripts/fuzz.sh smoke; fi
scripts/sanitize.sh
