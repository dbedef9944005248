#!/usr/bin/env bash
# One-shot transcription of 1 MB, 10 MB and 100 MB uploads through the
# Release zemlo binary to a local stand-in cloud: zemlo's resident memory at
# rest and at its peak (VmHWM), and the wall time per upload.
# Arguments go to the program, e.g. --runs 5 --sizes-mb 1,10,100.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-sync -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON -DZEMLO_TESTS=ON >/dev/null
cmake --build build/bench-sync --target transcribe_sync_bench zemlo -j"$(getconf _NPROCESSORS_ONLN)" >/dev/null
build/bench-sync/bench/transcribe_sync_bench "$@"
