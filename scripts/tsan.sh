#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in a folder of their own and runs the
# thread-heavy ones under it: the thread pool, the logging, the INI engine,
# the websocket client and the REST transport. Any data race or lock-order
# inversion it reports fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDREL_TSAN=ON -DVENDREL_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS" --target test_foundation test_net vendrel-devserver

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
TESTS='^(ThreadPool|LogTest|LogModulesTest|IniTest|WebsocketTest|RestClientTest|RestClientLogTest|RestClientLayer|RestClientLayerStart|HttpRequestTest|HttpCallbacks)\.'
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 -R "$TESTS"
