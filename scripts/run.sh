#!/usr/bin/env bash
# Installs what the relay needs to build and run (scripts/install-deps.sh run) if missing,
# builds the relay (Release), installs it into .local/bin of the repository, and starts it
# on loopback with its database in the current directory (tallowbrine.db). Arguments go to
# tallowbrine; the default is the relay on 127.0.0.1:8080 and the admin server on
# 127.0.0.1:8081.
set -euo pipefail
here=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tallowbrine
cmake --install build/release --prefix "$repo/.local" >/dev/null
cd "$here"
if [ "$#" -eq 0 ]; then set -- -p 127.0.0.1:8080 -a 127.0.0.1:8081; fi
exec env SPDLOG_LEVEL="${SPDLOG_LEVEL:-info}" "$repo/.local/bin/tallowbrine" "$@"
