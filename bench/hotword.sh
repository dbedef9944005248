#!/usr/bin/env bash
# Time to build the corpus text from a 10,000-line hotword file, as a median.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-hotword -DCMAKE_BUILD_TYPE=Release -DZEMLO_TESTS=OFF -DZEMLO_BENCH=ON >/dev/null
cmake --build build/bench-hotword --target hotword_bench -j"$(getconf _NPROCESSORS_ONLN)" >/dev/null
echo "machine: $(nproc) cores, $(uname -sr)"
build/bench-hotword/bench/hotword_bench --benchmark_report_aggregates_only=true | grep -E 'median|Benchmark|^-'
