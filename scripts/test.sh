#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them, then the packages and the tests that need a
# Release build, then a short fuzz run. Its last line says what ran and that all of it
# passed, or which step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says its name as it begins; the last line lists those that passed, or names the
# one that failed.
passed=()
step=""
begin() {
  [ -z "$step" ] || passed+=("$step")
  step=$1
  echo "== scripts/test.sh: $step"
}
report() {
  local status=$? list
  [ $status -ne 0 ] || passed+=("$step")
  list=$(printf '%s, ' "${passed[@]}")
  list=${list%, }
  if [ $status -eq 0 ]; then
    echo "scripts/test.sh: all passed: $list"
  else
    echo "scripts/test.sh: FAILED at $step (status $status); passed before it: ${list:-nothing}" >&2
  fi
}
trap report EXIT

begin "set-up"
scripts/setup.sh

begin "configure without GoogleTest"
# A tree configured as though GoogleTest were not installed: the configure must go on
# without it and leave the tests out.
cmake -S . -B build-notest -G Ninja -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > /dev/null
tests=$(ctest --test-dir build-notest -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || { echo "configured without GoogleTest, the tree still has $tests tests" >&2; exit 1; }

begin "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUNO_SANITIZE=ON
cmake --build build-asan

begin "sanitizer tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
asan_tests=$(ctest --test-dir build-asan -N | sed -n 's/^Total Tests: //p')
step="sanitizer tests ($asan_tests)"

# The Debian packages from the Release tree, checked by lintian, unpacked and run; the
# example consumer against the installed SDK.
begin "packages, lintian and the documented examples"
scripts/package.sh

# The tests that need an executable without sanitizers (memory limits), on the Release tree.
begin "Release tests"
ctest --test-dir build-rel --output-on-failure -R '^(FaultWorld|RuntimeFailure|ReplyMemory)\.'

# A short run of every fuzz target from its seeds and kept regressions.
begin "fuzzing (20 s a target)"
fuzz/run.sh 20
