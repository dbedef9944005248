#!/usr/bin/env bash
# Concurrent live-stream sessions through the Release zemlo binary to a local
# stand-in upstream, against the same traffic sent straight to the stand-in:
# added latency per direction, CPU and system calls (counted with perf) per
# chunk, memory per session, lost messages.
# Arguments go to the load generator, e.g. --sessions 20 --seconds 5.
# --baseline PATH compares against another zemlo binary in the same run, in
# alternating rounds (--rounds R, default 2); --binary PATH replaces the one
# built here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(getconf _NPROCESSORS_ONLN)
jobs=$((jobs > 2 ? 2 : jobs))
cmake -S . -B build/bench-load -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON -DZEMLO_TESTS=ON >/dev/null
cmake --build build/bench-load --target stream_load zemlo -j"$jobs" >/dev/null
build/bench-load/bench/stream_load "$@"
