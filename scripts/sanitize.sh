#!/usr/bin/env bash
# Runs the stream, WebSocket, server, multipart, one-shot, concurrency and
# companion-tool tests under the address and undefined-behaviour sanitizers,
# and the stream and concurrency tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(getconf _NPROCESSORS_ONLN)"

# Sanitized builds keep warnings as warnings: g++ 12 reports false
# -Wrestrict findings in instrumented standard-library code.
configure() {  # build dir, sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLO_WERROR=OFF -DZEMLO_SANITIZE="$2" >/dev/null
  cmake --build "$1" --target zemlo unit_tests e2e_tests -j"$jobs"
}

configure build/asan address,undefined
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -R 'Stream|WebSocket|Concurrent|HttpServer|Multipart|TranscribeSync|Client|Standin|WavHeader|ToolOptions')

configure build/tsan thread
cd build/tsan
TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -R 'Stream|Concurrent'
