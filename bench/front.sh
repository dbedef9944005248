#!/usr/bin/env bash
# Start-up time, idle memory and "/health" throughput with keep-alive and the
# access log on. Needs wrk (apt-get install wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DZEMLO_TESTS=OFF -DZEMLO_BENCH=ON >/dev/null
cmake --build build/bench -j"$(getconf _NPROCESSORS_ONLN)" >/dev/null
echo "machine: $(nproc) cores, $(uname -sr)"
build/bench/bench/startup_bench "${RUNS:-30}"

home=$(mktemp -d)
mkdir -p "$home/Library/Logs"
env -i HOME="$home" DASHSCOPE_API_KEY=bench-not-a-key ZEMLO_PORT=18932 build/bench/zemlo >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
sleep 0.3
wrk -t2 -c32 -d"${SECONDS_WRK:-10}"s http://127.0.0.1:18932/health
echo "access-log lines written: $(wc -l < "$home/Library/Logs/Tovrik-bridge.log")"
