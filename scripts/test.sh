#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them, then the packages and the tests that need a
# Release build, then a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# A tree without tests needs no GoogleTest: configured as though it were not installed.
cmake -S . -B build-notest -G Ninja -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > /dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUNO_SANITIZE=ON
cmake --build build-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# The Debian packages from the Release tree, checked by lintian, unpacked and run; the
# example consumer against the installed SDK.
scripts/package.sh

# The tests that need an executable without sanitizers (memory limits), on the Release tree.
ctest --test-dir build-rel --output-on-failure -R '^(FaultWorld|RuntimeFailure|ReplyMemory)\.'

# A short run of every fuzz target from its seeds and kept regressions.
fuzz/run.sh 20
