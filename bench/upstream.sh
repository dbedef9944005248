#!/usr/bin/env bash
# Set-up time of an upstream connection to the local stand-in cloud and the
# round trip of a 4 KB message through a TLS WebSocket, as medians.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-upstream -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON >/dev/null
cmake --build build/bench-upstream --target upstream_bench -j"$(getconf _NPROCESSORS_ONLN)" >/dev/null
echo "machine: $(nproc) cores, $(uname -sr)"
build/bench-upstream/bench/upstream_bench --benchmark_report_aggregates_only=true \
  --benchmark_filter="${FILTER:-.}" | grep -E 'median|Benchmark|^-'
