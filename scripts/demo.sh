#!/usr/bin/env bash
# The main job of the transfer service on this machine: installs what is
# needed, builds the programs in Release into build-release/ and runs the demo
# (tests/e2e/demo.py) against the fake cloud server. Ends with one verdict line.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-$(nproc)}
step="installing the packages"
trap 'echo "VERDICT: FAILED ($step)"' ERR

echo "demo: checking the Debian packages it needs"
bash scripts/install-deps.sh

# Writes the build's output (stdin) whole into the log file $1 and shows how
# far ninja has come (its "[n/N]" lines) and the step it just built
# ("Building RestDownload.cpp", "Linking libVDCommon.so"): on a terminal one
# line redrawn every second, otherwise a line every 5 seconds.
show_build_progress() {
  local log=$1 last=-100 every=5 tty=0 line text="" n total step target
  if [ -t 1 ]; then tty=1 every=1; fi
  while IFS= read -r line; do
    printf '%s\n' "$line" >&3
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
      n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} step=${BASH_REMATCH[3]}
      if (( total > 0 && (SECONDS - last >= every || n == total) )); then
        last=$SECONDS
        target=${step##* } target=${target##*/}
        text="demo:   [$n/$total] $(( n * 100 / total ))% ${step%% *} ${target%.o}"
        if (( tty )); then printf '\r%-78.78s' "$text"; else printf '%s\n' "$text"; fi
      fi
    fi
  done 3> "$log"
  if (( tty )) && [ -n "$text" ]; then printf '\n'; fi
  return 0
}

step="configuring the build"
echo "demo: building the programs in Release into $BUILD_DIR (this takes a while the first time;"
echo "      the compiler's full output goes to $BUILD_DIR/build.log)"
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$BUILD_DIR/configure.log" 2>&1 ||
  { tail -n 40 "$BUILD_DIR/configure.log"; false; }
step="building the programs"
cmake --build "$BUILD_DIR" -j "$JOBS" --target VendrelTransBoost VDMessageProxy DezuMiniLib vendrel-devserver \
  idl_python 2>&1 | show_build_progress "$BUILD_DIR/build.log" || { tail -n 40 "$BUILD_DIR/build.log"; false; }
echo "demo: build finished"
trap - ERR

echo "demo: starting"
exec /usr/bin/python3 tests/e2e/demo.py "$BUILD_DIR/bin" "$BUILD_DIR/idl/py"
