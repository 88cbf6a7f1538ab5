#!/usr/bin/env bash
# Soak outside CI: the engine's kill -9 recovery loop with many more cycles than the test
# suite runs. Usage: scripts/soak-kill.sh [cycles] [build dir]   (defaults: 2000, build/dbg)
set -euo pipefail
cycles="${1:-2000}"
build="${2:-build/dbg}"
cmake --build "$build" --target recovery_test
VORL_KILL_CYCLES="$cycles" "$build/vorl/recovery_test" --gtest_filter=Recovery.KillNineLoop
