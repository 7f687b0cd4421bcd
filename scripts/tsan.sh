#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in a folder of their own and runs
# every test binary under it but the Qt dialog's (test_editwindow): the
# platform layer, the foundation (thread pool, logging, INI engine, SQLite),
# the REST transport and websocket client, the fake server, the transfer
# engine, local editing, backup, the two RPC services and the program's own
# facilities. Any data race or lock-order inversion it reports fails the run.
# It takes long: it is not part of the CI run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDREL_TSAN=ON -DVENDREL_TESTS=ON
BINARIES="test_platform test_foundation test_net test_devserver test_common test_extensions test_rpc test_transboost"
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $BINARIES vendrel-devserver

# Suppressions cover third-party code only (see the file).
SUPPRESSIONS="$PWD/scripts/tsan.supp"
# Every process writes its reports to a file of its own under $REPORTS,
# also the programs and helpers that the tests start, whose output the tests
# do not show; the reports are printed after each step.
REPORTS=$(mktemp -d)
# Tests run a child under another uid (the peer checks): it writes its
# reports here too.
chmod 1777 "$REPORTS"
trap 'rm -rf "$REPORTS"' EXIT
# die_after_fork=0: the crash tests fork a child (GoogleTest's death tests)
# that opens the task tables, whose flush thread would otherwise end it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 die_after_fork=0 suppressions=$SUPPRESSIONS log_path=$REPORTS/tsan ${TSAN_OPTIONS:-}"

failed=()
# Prints the reports written since the last call and forgets them; fails
# when there was one.
show_reports() {
  local step=$1 found=0 file
  for file in "$REPORTS"/tsan.*; do
    [ -e "$file" ] || continue
    found=1
    echo "-- ThreadSanitizer output of process ${file##*.} ($step)"
    cat "$file"
    rm -f "$file"
  done
  [ $found -eq 0 ]
}

cd "$BUILD_DIR"

# The binaries run whole, each in one process, in the home folder that CTest
# gives them: every report of a binary is written before it fails with
# ThreadSanitizer's exit code.
for binary in $BINARIES; do
  echo "== $binary under ThreadSanitizer"
  home="$PWD/tests/home/${binary#test_}"
  mkdir -p "$home/.config"
  (cd tests && HOME="$home" XDG_CONFIG_HOME="$home/.config" \
     TSAN_OPTIONS="${TSAN_OPTIONS/halt_on_error=1/halt_on_error=0}" "./$binary") || failed+=("$binary")
  show_reports "$binary" || failed+=("$binary (reports)")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "tsan: failed: ${failed[*]}"
  exit 1
fi
echo "tsan: no report"
