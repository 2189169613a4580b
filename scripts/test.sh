#!/usr/bin/env bash
# The project's test command: installs the packages, builds everything and runs
# every test, then does the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== normal build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

echo "== sanitizer build (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBENCH_SANITIZE=ON -DBENCH_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
# The two-minute serving run (label "slow") is exercised by the normal build only.
ctest --test-dir build-asan --output-on-failure -LE slow
