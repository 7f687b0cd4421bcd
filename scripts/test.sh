#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings in our code are errors), and runs every
# test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Debug information is kept to line tables (-g1): the sanitizers' stack
# traces still name the function, file and line, and the build spends far
# less time writing and linking debug information.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDREL_SANITIZE=ON -DVENDREL_WERROR=ON -DVENDREL_TESTS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
# Most tests spend their time waiting on servers, child processes and
# sockets rather than on the processor, so CTest runs twice as many at once.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
ctest --output-on-failure -j "$TEST_JOBS" --timeout 300
