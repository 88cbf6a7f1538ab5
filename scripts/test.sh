#!/usr/bin/env bash
# Installs what the tests need (scripts/install-deps.sh test) if missing, then builds and runs
# the whole suite twice:
#   build/asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build/tsan: ThreadSanitizer, every test labelled `concurrency`
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# run_suite DIR SANITIZER BUILD_TARGET [ctest arguments...]
run_suite() {
  local dir=$1 sanitize=$2 target=$3; shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTB_SANITIZE="$sanitize" \
        -DTB_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
run_suite build/asan address all
# Only the test executables, and in them only the files that hold concurrency suites.
echo "== ThreadSanitizer: tests labelled concurrency"
run_suite build/tsan thread tb_tests -L concurrency
