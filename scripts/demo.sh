#!/usr/bin/env bash
# The main job of the transfer service on this machine: installs what is
# needed, builds the programs in Release into build-release/ and runs the demo
# (tests/e2e/demo.py) against the fake cloud server. Ends with one verdict line.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-$(nproc)}
echo "demo: building the programs in Release into $BUILD_DIR (this takes a while the first time)"
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDREL_TESTS=OFF > "$BUILD_DIR/configure.log" 2>&1 ||
  { cat "$BUILD_DIR/configure.log"; exit 1; }
cmake --build "$BUILD_DIR" -j "$JOBS" --target VendrelTransBoost VDMessageProxy DezuMiniLib vendrel-devserver idl_python
echo "demo: starting"
exec /usr/bin/python3 tests/e2e/demo.py "$BUILD_DIR/bin" "$BUILD_DIR/idl/py"
