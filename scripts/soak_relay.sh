#!/usr/bin/env bash
# Soak outside CI: the relay's kill-and-restart durability test (Durability in
# tests/e2e/relay_flow_test.py, 5 cycles in the suite) with many more cycles.
# Usage: scripts/soak_relay.sh [cycles] [build dir]   (defaults: 1000, build/dbg; the build
# dir is relative to the repository). A build dir without a build is configured first with
#   cmake -S . -B build/dbg -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_BUILD_BENCH=OFF
set -euo pipefail
cd "$(dirname "$0")/.."
cycles="${1:-1000}"
build="${2:-build/dbg}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target tallowbrine
TB_E2E_KILL_CYCLES="$cycles" exec /usr/bin/python3 tests/e2e/relay_flow_test.py "$build/src/tallowbrine" \
  Durability.test_kill_and_restart_keeps_acknowledged_messages_in_order
