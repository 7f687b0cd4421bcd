#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings in our code are errors), and runs every
# test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDREL_SANITIZE=ON -DVENDREL_WERROR=ON -DVENDREL_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
# Most tests spend their time waiting on servers, child processes and
# sockets rather than on the processor, so CTest runs twice as many at once.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
ctest --output-on-failure -j "$TEST_JOBS" --timeout 300
