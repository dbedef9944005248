#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address and undefined-behaviour
# sanitizers) in build/fuzz and runs them on a scratch copy of their seeds.
#
#   scripts/fuzz.sh all 30          every target for 30 s each
#   scripts/fuzz.sh http 600        one target (fuzz/fuzz_http.cpp) for 10 min
#   scripts/fuzz.sh smoke           every target briefly, for the test command
#   scripts/fuzz.sh base64 60 -max_len=256   more arguments go to libFuzzer
#
# Exits non-zero when a target fails; the reproducer's path is printed, and
# running the target binary on it replays the failure.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke_seconds=5
default_seconds=60
usage() {
  echo "usage: $0 <target|all|smoke> [seconds] [libFuzzer options...]" >&2
  echo "targets: $(targets | tr '\n' ' ')" >&2
  exit 2
}
targets() { for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp | sed 's/^fuzz_//'; done; }

(($# >= 1)) || usage
what=$1
shift
seconds=$default_seconds
[[ "$what" == smoke ]] && seconds=$smoke_seconds
if [[ "$what" != smoke && $# -ge 1 && "$1" != -* ]]; then
  seconds=$1
  shift
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
case "$what" in
  all | smoke) selected=$(targets) ;;
  *) [[ " $(targets | tr '\n' ' ') " == *" $what "* ]] || usage; selected=$what ;;
esac

scripts/install-deps.sh
source scripts/lib/build.sh
configure_clang_asan
build=$clang_asan_tree
binaries=()
for t in $selected; do binaries+=("fuzz_$t"); done
cmake --build "$build" --target "${binaries[@]}" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
work="$build/work"
failed=()
for t in $selected; do
  mkdir -p "$work" "$build/artifacts/$t"
  scratch=$(mktemp -d "$work/$t.XXXXXX")
  # New inputs go into the scratch copy; the committed seeds stay as they are.
  cp -R "fuzz/corpus/$t/." "$scratch/"
  log="$scratch.log"
  echo "== $t: ${seconds}s"
  status=0
  "$build/fuzz/fuzz_$t" "$scratch" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$@" >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec):' "$log" | sed 's/^/   /' || true
  if ((status != 0)); then
    tail -n 60 "$log"
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "FAILED: $t (exit $status); log: $log"
    [[ -n "$reproducer" ]] && echo "reproducer: $reproducer (replay: $build/fuzz/fuzz_$t $reproducer)"
    failed+=("$t")
  else
    rm -rf "$scratch" "$log"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all passed"
