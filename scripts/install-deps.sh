#!/usr/bin/env bash
# Installs the Debian 12 packages a command needs; the one place that knows the lists.
# Usage: scripts/install-deps.sh GROUP...   (groups: run, test, bench)
#   run    the compiler, the build tools and the libraries the relay links
#          (a build with -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCH=OFF): scripts/run.sh
#   test   run, plus GoogleTest and the tools the end-to-end tests drive: scripts/test.sh
#   bench  run, plus Google Benchmark and the peers the benchmarks measure against: bench/run
# Idempotent, and quiet when everything is already present.
set -euo pipefail

run=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libssl-dev libargon2-dev
  libspdlog-dev libfmt-dev libcli11-dev zlib1g-dev
  # the engine's allocator (vorl/CMakeLists.txt says why)
  libjemalloc-dev
  # the scheduled fetch verifies the certificates of https URLs
  ca-certificates
)
test=(
  libgtest-dev libgmock-dev
  # e2e: curl, PyJWT under Debian's python3, chromium (console), h2load and wrk (admin load)
  curl python3 python3-jwt chromium nghttp2-client wrk
)
bench=(
  libbenchmark-dev
  librocksdb-dev liblmdb-dev libleveldb-dev
  wrk nginx-light redis-server beanstalkd
)

if [ $# -eq 0 ]; then
  echo "usage: $0 run|test|bench..." >&2
  exit 2
fi
packages=("${run[@]}")
for group in "$@"; do
  case "$group" in
    run) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "$0: unknown group '$group' (run, test or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
