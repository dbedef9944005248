#!/usr/bin/env bash
# Runs the stream, WebSocket, server, multipart, one-shot, concurrency and
# companion-tool tests under the address and undefined-behaviour sanitizers,
# and the stream and concurrency tests under the thread sanitizer.
#
# On Linux the address-sanitizer run uses clang's tree that the fuzz targets
# are built in (scripts/fuzz.sh), so the two share one compile of zemlo; its
# extra coverage instrumentation changes nothing the tests see. The thread
# sanitizer needs a tree of its own (g++). Both are optimised at -O1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib/build.sh

if [[ "$(uname -s)" == Linux ]]; then
  configure_clang_asan
  asan=$clang_asan_tree
else
  asan=build/asan
  configure "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$(line_tables 1)" -DZEMLO_WERROR=OFF \
    -DZEMLO_SANITIZE=address,undefined
fi
cmake --build "$asan" --target zemlo unit_tests e2e_tests -j"$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -R 'Stream|WebSocket|Concurrent|HttpServer|Multipart|TranscribeSync|Client|Standin|WavHeader|ToolOptions|ProxyTunnel')

# Sanitized g++ builds keep warnings as warnings: g++ 12 reports false
# -Wrestrict findings in instrumented standard-library code.
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$(line_tables 1)" -DZEMLO_WERROR=OFF \
  -DZEMLO_SANITIZE=thread
cmake --build build/tsan --target zemlo unit_tests e2e_tests -j"$jobs"
cd build/tsan
TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -R 'Stream|Concurrent'
