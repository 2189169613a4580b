#!/usr/bin/env bash
# The project's test command: installs the packages, builds everything and runs
# every test, then does the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

# ccache (when present) may reuse objects compiled in another checkout of the
# same sources: paths are taken relative to the checkout.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

echo "== normal build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== sanitizer build (build-asan/)"
# -O1: the usual optimisation level for sanitizer builds, and a faster compile.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DBENCH_SANITIZE=ON -DBENCH_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
# The two-minute serving run (label "slow") is exercised by the normal build only.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slow
