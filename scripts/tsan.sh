#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs them (the soak excepted: it only repeats
# what the other tests cover, at sanitizer speed).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUNO_TSAN=ON
cmake --build build-tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -LE soak
