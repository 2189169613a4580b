#!/usr/bin/env bash
# What reading the engine's metrics page during points costs: a throughput job
# (rungs 1 and STREAMS) against engine-sim, with the reader every 2000 ms and
# with it off (BENCH_SCRAPE_MS=0), runs alternating. Per run: the harness's CPU
# time (user + system, from /usr/bin/time), engine-sim's CPU time over the run
# (from /proc), the top point's TTFT p50/p99 and output tokens/s. Then the cost
# of one page on engine-sim's side: CPU per GET of /metrics over 500 GETs.
#   bench/scrape_cost.sh [BUILD_DIR] [STREAMS] [RUNS] [PRESET] [INTERVALS]
# INTERVALS: the BENCH_SCRAPE_MS values to alternate, "2000 0" unless given
# (a short one, e.g. "100 0", magnifies the reader's own cost).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
streams=${2:-1000}
runs=${3:-3}
preset=${4:-fast}
intervals=${5:-2000 0}
work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$build/tools/engine-sim" --preset "$preset" --host 127.0.0.1 --port 0 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do
  grep -q '^listening on ' "$work/sim.out" && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/sim.out" | head -n 1)
[ -n "$url" ] || { echo "engine-sim did not start" >&2; exit 1; }
model=$(curl -s "$url/v1/models" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][0]["id"])')
printf '{"baseUrl":"%s","model":"%s","profile":"balanced","objective":"throughput","maxParallel":%s}\n' \
  "$url" "$model" "$streams" >"$work/job.json"

ticks=$(getconf CLK_TCK)
sim_cpu_s() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$sim_pid/stat"; }

printf 'scrape_ms  harness_cpu_s  wall_s  engine_cpu_s  ttft_p50_ms  ttft_p99_ms  out_tok_s  scrapes\n'
for run in $(seq 1 "$runs"); do
  for scrape in $intervals; do
    before=$(sim_cpu_s)
    BENCH_SCRAPE_MS=$scrape BENCH_RECORDS="$work/records.jsonl" \
      /usr/bin/time -f '%U %S %e' -o "$work/time" "$build/gpu-tarvel-bench" --job "$work/job.json" \
      >"$work/out.jsonl" 2>/dev/null
    after=$(sim_cpu_s)
    read -r user sys wall <"$work/time"
    python3 - "$work/out.jsonl" "$work/records.jsonl" "$scrape" "$user" "$sys" "$wall" "$before" "$after" <<'EOF'
import json, sys
out, records, scrape, user, sys_s, wall, before, after = sys.argv[1:]
top = None
for line in open(out):
    j = json.loads(line)
    if j.get("event") == "result":
        top = j["metrics"]["ladder"][-1]["result"]
scrapes = sum(json.loads(l)["engine"]["scrapes"] for l in open(records)
              if '"event":"point"' in l and json.loads(l)["engine"])
print(f"{scrape:>9}  {float(user) + float(sys_s):13.2f}  {float(wall):6.1f}  {float(after) - float(before):12.2f}"
      f"  {top['median_ttft_ms']:11.1f}  {top['p99_ttft_ms']:11.1f}  {top['output_throughput']:9.0f}  {scrapes:7d}")
EOF
  done
done

# engine-sim's side of one page, idle: its CPU per GET of /metrics.
before=$(sim_cpu_s)
t0=$(date +%s%N)
for _ in $(seq 1 500); do curl -s -o /dev/null "$url/metrics"; done
t1=$(date +%s%N)
after=$(sim_cpu_s)
bytes=$(curl -s "$url/metrics" | wc -c)
python3 -c "print(f'metrics page: {$bytes} bytes; engine-sim CPU per GET {($after - $before) / 500 * 1000:.2f} ms; wall per GET (curl included) {($t1 - $t0) / 500 / 1e6:.2f} ms')"
