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
# Users of the precompiled Asio/Beast header are cached only with this
# sloppiness (the build sets it on those targets too).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

echo "== normal build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== sanitizer build (build-asan/)"
# -O1: the usual optimisation level for sanitizer builds, and a faster compile.
# -g1: line tables and function names, all a sanitizer report shows, without
# the variable-location tracking that full debug information costs.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DBENCH_SANITIZE=ON -DBENCH_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
# The two-minute serving run (label "slow") is exercised by the normal build only.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slow
