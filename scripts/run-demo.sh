#!/usr/bin/env bash
# The main job: a real benchmark run of gpu-tarvel-bench against the bundled
# engine simulator on loopback (balanced profile, objective serving), with a
# readable summary on the terminal and an HTML report. The simulator runs its
# "queueing" preset: only 32 sequences run at once, so beyond 32 streams
# requests queue, TTFT climbs past the SLO inside the ladder and bisection
# finds the limit. Then the same engine is driven open loop: requests at
# seeded Poisson instants, at the rates BENCH_DEMO_RATES (requests per second;
# the top ones lie past the preset's capacity of roughly 120-170 per second on
# a 2-core machine) for BENCH_DEMO_RATE_SECONDS each, then a rate bisection;
# past the engine's capacity TTFT keeps growing during a point. The harness reads the engine's metrics during
# every point, so the report shows the engine's split of TTFT and why the SLO
# broke. The protocol lines, the per-request records, the job, the simulator's
# trace and the report are kept in demo-out/ (or $BENCH_DEMO_OUT).
#
# BENCH_DEMO_ENGINE=llama runs the same job against a real engine instead:
# llama.cpp's server on a tiny random model (scripts/get-llama.sh gets and
# builds it once per machine; scripts/llama-serve.sh starts it with 4 slots),
# with defaults sized for it (docs/llama.md).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BENCH_BUILD_DIR:-build}
out=${BENCH_DEMO_OUT:-demo-out}
engine=${BENCH_DEMO_ENGINE:-engine-sim}
case "$engine" in
  engine-sim)
    max_parallel=${BENCH_DEMO_MAX_PARALLEL:-256}
    preset=${BENCH_DEMO_PRESET:-queueing}
    rate_seconds=${BENCH_DEMO_RATE_SECONDS:-3}
    rates=${BENCH_DEMO_RATES:-40, 80, 120, 160, 200}
    ;;
  llama)
    # 4 slots serve about 5 requests per second of the balanced profile on
    # one core; the SLO breaks between 4 and 16 streams.
    max_parallel=${BENCH_DEMO_MAX_PARALLEL:-16}
    rate_seconds=${BENCH_DEMO_RATE_SECONDS:-10}
    rates=${BENCH_DEMO_RATES:-2, 4, 6, 8}
    ;;
  *)
    echo "BENCH_DEMO_ENGINE must be engine-sim or llama, not '$engine'" >&2
    exit 2
    ;;
esac

echo "== building gpu-tarvel-bench, engine-sim and bench-report in $build/"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target gpu-tarvel-bench engine-sim bench-report

mkdir -p "$out"
rm -f "$out/protocol.jsonl" "$out/records.jsonl" "$out/engine-trace.jsonl" "$out/report.html" "$out/points.csv" \
  "$out/llama-server.log"

if [[ "$engine" == llama ]]; then
  echo "== getting llama.cpp's server (built once per machine; the first time takes 20-35 minutes)"
  llama_dir=$(bash scripts/get-llama.sh)
  echo "== starting llama.cpp's server (4 slots, tiny random model) on 127.0.0.1"
  sim_out="$out/engine.out"
  LLAMA_SERVE_LOG="$out/llama-server.log" BENCH_LLAMA_DIR="$llama_dir" bash scripts/llama-serve.sh >"$sim_out" 2>"$out/engine.err" &
  model=tiny-llama
  label="llama.cpp server, tiny random llama, 4 slots"
else
  echo "== starting engine-sim (preset $preset) on 127.0.0.1"
  sim_out="$out/engine-sim.out"
  "$build/tools/engine-sim" --preset "$preset" --host 127.0.0.1 --port 0 --trace "$out/engine-trace.jsonl" >"$sim_out" 2>"$out/engine-sim.err" &
  model="engine-sim-$preset"
  label="engine-sim $preset"
fi
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

url=""
# llama.cpp's server announces itself once its model is loaded.
for _ in $(seq 1 1800); do
  line=$(head -n 1 "$sim_out" 2>/dev/null || true)
  if [[ "$line" == "listening on "* ]]; then
    url=${line#listening on }
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "$engine did not start:" >&2
  cat "$out"/engine*.err >&2
  exit 1
fi
echo "   $url"

cat >"$out/job.json" <<EOF
{
  "baseUrl": "$url",
  "model": "$model",
  "profile": "balanced",
  "objective": "serving",
  "maxParallel": $max_parallel,
  "cpuPhysicalCores": $(nproc),
  "arrivals": {"process": "poisson", "rates": [$rates], "seconds": $rate_seconds}
}
EOF
echo "== job ($out/job.json)"
cat "$out/job.json"

echo "== gpu-tarvel-bench --job $out/job.json   (protocol lines: $out/protocol.jsonl, records: $out/records.jsonl)"
start=$(date +%s)
set +e
# bench-report shows each phase and point as it arrives; it reads the records
# once the run has ended, for the report with the engine's side of each point.
BENCH_RECORDS="$out/records.jsonl" "$build/gpu-tarvel-bench" --job "$out/job.json" | tee "$out/protocol.jsonl" |
  "$build/bench-report" --label "$label" --records "$out/records.jsonl" --html "$out/report.html" \
    --csv "$out/points.csv"
status=("${PIPESTATUS[@]}")
set -e
echo "== finished in $(($(date +%s) - start)) s; gpu-tarvel-bench exit status ${status[0]}"
if [[ ${status[2]} -eq 0 ]]; then
  echo "== HTML report: $out/report.html   (points as CSV: $out/points.csv)"
fi
exit "${status[0]}"
