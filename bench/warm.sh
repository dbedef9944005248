#!/usr/bin/env bash
# What a dictating user waits for when the cloud is far away: upgrade to
# "started" and refine times, first and following, against the stand-in
# behind its latency relay at 50 and 200 ms round trip.
#
#   bench/warm.sh [GIT-REF]
#
# With a ref (main, a commit), that commit's zemlo is built too, in a
# worktree under build/, and both binaries are measured in turns.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
configure build/bench-warm -DCMAKE_BUILD_TYPE=Release -DZEMLO_BENCH=ON -DZEMLO_TESTS=ON
cmake --build build/bench-warm --target warm_bench zemlo -j"$jobs" >/dev/null
binaries=("$PWD/build/bench-warm/zemlo")
if (($# > 0)); then
  ref="$PWD/build/bench-warm-ref"
  git worktree remove --force "$ref/src" 2>/dev/null || true
  git worktree add --force --detach "$ref/src" "$1" >/dev/null
  (cd "$ref/src" && configure "$ref/tree" -DCMAKE_BUILD_TYPE=Release -DZEMLO_TESTS=OFF &&
    cmake --build "$ref/tree" --target zemlo -j"$jobs" >/dev/null)
  binaries+=("$ref/tree/zemlo")
fi
for rtt in 50 200; do
  for turn in 1 2; do
    for binary in "${binaries[@]}"; do
      build/bench-warm/bench/warm_bench --rtt "$rtt" --rounds 5 --zemlo "$binary"
      echo
    done
  done
done
