#!/usr/bin/env bash
# Fuzzes one target for a while: scripts/fuzz.sh TARGET SECONDS [JOBS]
#
# Builds build-fuzz/ with clang 19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (installing clang when it is missing; why 19 and
# not 16: docs/fuzzing.md), then runs fuzz_TARGET for SECONDS over a scratch copy of the
# committed seeds (build-fuzz/corpus/TARGET, kept between runs). New inputs are
# not added to tests/fuzz/corpus; a crash is written to build-fuzz/findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(job_decode stream_scan corpus_line metrics_capacity sim_request report_lines prom_text)
usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS [JOBS]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}
[[ $# -ge 2 && $# -le 3 ]] || usage
target="$1"
seconds="$2"
jobs="${3:-1}"
[[ " ${targets[*]} " == *" $target "* ]] || usage
[[ "$seconds" =~ ^[0-9]+$ && "$jobs" =~ ^[1-9][0-9]*$ ]] || usage

packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
echo "== build-fuzz/fuzz_$target"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DBENCH_FUZZ=ON -DBENCH_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_$target" -j"$(nproc)"

seeds="tests/fuzz/corpus/$target"
scratch="build-fuzz/corpus/$target"
findings="build-fuzz/findings/$target"
mkdir -p "$scratch" "$findings"
cp -n "$seeds"/* "$scratch"/

# The scanner keeps up to 64 KiB of an unterminated line: its inputs must be able to pass that.
case "$target" in
  stream_scan) max_len=200000 ;;
  sim_request) max_len=65536 ;;
  # A data-parallel engine's page of every histogram runs to tens of KB.
  prom_text) max_len=65536 ;;
  *) max_len=16384 ;;
esac

args=(-max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$findings/")
if ((jobs > 1)); then args+=(-jobs="$jobs" -workers="$jobs"); fi
echo "== fuzz_$target for ${seconds}s, $jobs job(s); seeds copied to $scratch"
set +e
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "build-fuzz/fuzz_$target" "${args[@]}" "$scratch"
status=$?
set -e
if ((status != 0)); then
  cat >&2 <<HINT
== fuzz_$target stopped on a finding (exit status $status); the input is in $findings/.
   Minimise it:  build-fuzz/fuzz_$target -minimize_crash=1 -max_total_time=60 $findings/crash-...
   Fix the fault, then commit the minimised input as tests/fuzz/corpus/$target/finding-<what-it-is>
   so the replay test (ctest -L fuzz) keeps it fixed.
HINT
fi
exit "$status"
