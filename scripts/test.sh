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

# The real engine the llama-labelled tests run against: built once per
# machine and cached (docs/llama.md); a no-op when the cache is current.
echo "== llama.cpp server (cached after its first build)"
bash scripts/get-llama.sh >/dev/null

echo "== normal build (build/)"
# The optimisation and NDEBUG of RelWithDebInfo, with line tables only (-g1):
# full debug information is about a third of the compile time of the Asio
# translation units (docs/build.md). For a debugger's view of local variables,
# configure build/ again with -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG".
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$jobs"

# The sanitizer build compiles while the normal build's tests run: those tests
# mostly wait on engine-sim's simulated timing and leave the cores idle. The
# compiler runs at a lower priority, so the tests keep the CPU they ask for;
# its output goes to build-asan/build.log and is shown if it fails.
# -O1: the usual optimisation level for sanitizer builds, and a faster compile.
# -g1: line tables and function names, all a sanitizer report shows, without
# the type and variable information that full debug information costs.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DBENCH_SANITIZE=ON -DBENCH_BUILD_BENCHMARKS=OFF >build-asan-configure.log \
  || { cat build-asan-configure.log; exit 1; }
rm -f build-asan-configure.log
nice -n 19 ninja -C build-asan -j"$jobs" >build-asan/build.log 2>&1 &
asan_build=$!
# ninja stops its compilers when it is stopped: nothing is left running if
# the tests fail or the command is interrupted.
trap 'kill "$asan_build" 2>/dev/null || true' EXIT

echo "== normal build: tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== sanitizer build (build-asan/)"
if ! wait "$asan_build"; then
  cat build-asan/build.log
  exit 1
fi
trap - EXIT
# The two-minute serving run (label "slow") is exercised by the normal build only.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slow
