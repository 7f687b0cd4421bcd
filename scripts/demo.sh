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

step="configuring the build"
echo "demo: building the programs in Release into $BUILD_DIR (this takes a while the first time;"
echo "      the compiler's output goes to $BUILD_DIR/build.log)"
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$BUILD_DIR/configure.log" 2>&1 ||
  { tail -n 40 "$BUILD_DIR/configure.log"; false; }
step="building the programs"
cmake --build "$BUILD_DIR" -j "$JOBS" --target VendrelTransBoost VDMessageProxy DezuMiniLib vendrel-devserver \
  idl_python > "$BUILD_DIR/build.log" 2>&1 || { tail -n 40 "$BUILD_DIR/build.log"; false; }
trap - ERR

echo "demo: starting"
exec /usr/bin/python3 tests/e2e/demo.py "$BUILD_DIR/bin" "$BUILD_DIR/idl/py"
