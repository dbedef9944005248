#!/usr/bin/env bash
# Allocations per forwarded chunk: calls of libc's malloc in a zemlo binary,
# counted by a perf probe over 3 s of the steady phase of 20 real-time
# sessions (the load bench's traffic), divided by the chunks sent meanwhile.
# Needs perf and the right to add a probe (root). Allocations do not drift
# with the machine's load, so one run tells.
#   bench/stream_allocs.sh [ZEMLO-BINARY]   (default: the one built here)
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=20
seconds=3
cmake -S . -B build/bench-load -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON -DZEMLO_TESTS=ON >/dev/null
cmake --build build/bench-load --target stream_load zemlo -j2 >/dev/null
binary=$(realpath "${1:-build/bench-load/zemlo}")
libc=$(ldd "$binary" | awk '/libc\.so/ {print $3}')
perf probe -q -x "$libc" malloc 2>/dev/null || true
build/bench-load/bench/stream_load --sessions "$sessions" --seconds 10 --binary "$binary" >/dev/null 2>&1 &
bench=$!
trap 'kill $bench 2>/dev/null || true' EXIT
pid=""
for _ in $(seq 600); do
  pid=$(pgrep -P "$bench" -x zemlo | head -1 || true)
  [[ -n "$pid" ]] && break
  sleep 0.1
done
[[ -n "$pid" ]] || { echo "stream_allocs: zemlo did not start" >&2; exit 1; }
sleep 5  # the warm-up session and the set-up of all sessions
calls=$(perf stat -x, -e probe_libc:malloc -p "$pid" -- sleep "$seconds" 2>&1 | awk -F, '/malloc/ {print $1}')
wait "$bench" || true
echo "binary: $binary"
echo "malloc calls per chunk: $(awk -v c="$calls" -v n=$((sessions * 10 * seconds)) 'BEGIN {printf "%.1f", c / n}')"
