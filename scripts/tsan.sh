#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in a folder of their own and runs the
# thread-heavy ones under it: the thread pool, the logging, the INI engine,
# the websocket client and the REST transport, then the whole common and
# extensions test binaries (transfer engine, local editing, backup). Any data
# race or lock-order inversion it reports fails the run. It takes long: it is
# not part of the CI run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDREL_TSAN=ON -DVENDREL_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS" --target test_foundation test_net test_common test_extensions vendrel-devserver

# Suppressions cover third-party code only (see the file).
SUPPRESSIONS="$PWD/scripts/tsan.supp"
# die_after_fork=0: the crash tests fork a child (GoogleTest's death tests)
# that opens the task tables, whose flush thread would otherwise end it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 die_after_fork=0 suppressions=$SUPPRESSIONS ${TSAN_OPTIONS:-}"
TESTS='^(ThreadPool|LogTest|LogModulesTest|IniTest|WebsocketTest|RestClientTest|RestClientLogTest|RestClientLayer|RestClientLayerStart|HttpRequestTest|HttpCallbacks)\.'
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 -R "$TESTS"

# The module binaries run whole, each in one process: every report of a
# binary is printed before it fails with ThreadSanitizer's exit code.
for binary in test_common test_extensions; do
  echo "== $binary under ThreadSanitizer"
  (cd tests && TSAN_OPTIONS="${TSAN_OPTIONS/halt_on_error=1/halt_on_error=0}" "./$binary")
done
