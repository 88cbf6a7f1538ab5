#!/usr/bin/env bash
# Soak outside CI: the kill-and-restart durability test of the relay with many cycles
# (default 1000; first argument to change). Needs a built tree in build/dbg (or BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/dbg}
TB_E2E_KILL_CYCLES=${1:-1000} exec /usr/bin/python3 tests/e2e/relay_flow_test.py \
  "$build/src/tallowbrine" Durability.test_kill_and_restart_keeps_acknowledged_messages_in_order
