#!/usr/bin/env bash
# zemlo's own time per refine request (round trip minus the stand-in's
# delay) at the median and p99, and requests per second with the stand-in
# answering at once. Arguments go to the program, e.g. --requests 1000
# --delay-ms 50 --clients 8 --seconds 5.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(getconf _NPROCESSORS_ONLN)
jobs=$((jobs > 2 ? 2 : jobs))
cmake -S . -B build/bench-refine -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON -DZEMLO_TESTS=ON >/dev/null
cmake --build build/bench-refine --target refine_bench zemlo -j"$jobs" >/dev/null
build/bench-refine/bench/refine_bench "$@"
