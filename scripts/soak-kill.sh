#!/usr/bin/env bash
# Soak outside CI: the engine's kill -9 recovery loop (Recovery.KillNineLoop in
# vorl/tests/recovery_test.cpp, 30 cycles in the suite) with many more cycles.
# Usage: scripts/soak-kill.sh [cycles] [build dir]   (defaults: 2000, build/dbg; the build
# dir is relative to the repository). A build dir without a build is configured first with
#   cmake -S . -B build/dbg -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_BUILD_BENCH=OFF
set -euo pipefail
cd "$(dirname "$0")/.."
cycles="${1:-2000}"
build="${2:-build/dbg}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target vorl_tests
VORL_KILL_CYCLES="$cycles" exec "$build/vorl/vorl_tests" --gtest_filter=Recovery.KillNineLoop
