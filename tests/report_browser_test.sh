#!/usr/bin/env bash
# Opens bench-report's HTML pages in headless Chromium and checks that each one
# finished drawing: the page marks <body data-rendered="ok"> only when no
# script failed and every chart canvas holds pixels, and data-charts counts them.
#   tests/report_browser_test.sh BENCH_REPORT FIXTURE_DIR WORK_DIR
set -euo pipefail
report=$1
fixtures=$2
work=$3

if ! command -v chromium >/dev/null 2>&1; then
  echo "FAILED: chromium is not installed (scripts/install-deps.sh installs it); the reports cannot be checked in a browser" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"

failures=0
# check NAME EXPECTED_CHARTS BENCH_REPORT_ARGS...
check() {
  local name=$1 expected=$2
  shift 2
  local page="$work/$name.html"
  if ! "$report" --quiet --html "$page" "$@"; then
    echo "FAILED $name: bench-report did not write the page" >&2
    failures=$((failures + 1))
    return
  fi
  local profile
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  local dom
  dom=$(timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --virtual-time-budget=5000 --dump-dom "file://$page" 2>"$work/$name.chromium.log" || true)
  local body
  body=$(grep -o '<body[^>]*>' <<<"$dom" | head -n 1 || true)
  local rendered charts
  rendered=$(sed -n 's/.*data-rendered="\([^"]*\)".*/\1/p' <<<"$body")
  charts=$(sed -n 's/.*data-charts="\([^"]*\)".*/\1/p' <<<"$body")
  if [[ "$rendered" != "ok" || "$charts" != "$expected" ]]; then
    echo "FAILED $name: rendered='$rendered' charts='$charts' (expected ok, $expected); body: ${body:-none}" >&2
    failures=$((failures + 1))
  else
    echo "ok $name: $charts charts"
  fi
}

# One run with power figures and records: five point charts, power, tokens per
# watt, TTFT and ITL distributions (no failed request, so no cause chart).
check single 9 "$fixtures/serving-a.jsonl" --records "$fixtures/serving-a.records.jsonl"
# The same run as if its engine ended every other stream 5 tokens early: the
# points table gets its column of streams that ended early.
sed -e 's/"ok":true,"output_tokens":16,/"ok":true,"stream_end":"complete","output_tokens":16,/' \
  -e '0~2s/"output_tokens":16,/"output_tokens":11,/' "$fixtures/serving-a.records.jsonl" >"$work/early.records.jsonl"
check early 9 "$fixtures/serving-a.jsonl" --records "$work/early.records.jsonl"
# Two runs overlaid; the second had refused requests, so failures by cause too.
check compare 10 --label before "$fixtures/serving-a.jsonl" --records "$fixtures/serving-a.records.jsonl" \
  --label after "$fixtures/serving-b.jsonl" --records "$fixtures/serving-b.records.jsonl"
# Disqualified after the probe: no points, so no chart, and the page still completes.
check disqualified 0 "$fixtures/disqualified.jsonl"
# No NVML: the five point charts and no power chart.
check nopower 5 "$fixtures/nopower.jsonl"
# A comparison with a disqualified run and a run without power.
check mixed 7 "$fixtures/serving-a.jsonl" "$fixtures/nopower.jsonl" "$fixtures/disqualified.jsonl"

# An open-loop run with the harness's timing and the engine's figures: the five
# point charts, four rate charts, TTFT during the rate points, the TTFT split,
# running/waiting, KV usage, the engine's timeline and the two distributions.
check openloop 16 "$fixtures/openloop.jsonl" --records "$fixtures/openloop.records.jsonl"
# Without records: the point and rate charts only.
check openloop-bare 9 "$fixtures/openloop.jsonl"
# Compared with a closed-loop run without engine figures: the overlaid charts
# once, the per-run ones (TTFT during the rate points, TTFT split, timeline)
# only for the run that has them, and no empty chart for the other.
check openloop-compare 18 --label open "$fixtures/openloop.jsonl" --records "$fixtures/openloop.records.jsonl" \
  --label closed "$fixtures/serving-a.jsonl" --records "$fixtures/serving-a.records.jsonl"
# The same run twice: each per-run chart for both.
check openloop-twice 19 --label a "$fixtures/openloop.jsonl" --records "$fixtures/openloop.records.jsonl" \
  --label b "$fixtures/openloop.jsonl" --records "$fixtures/openloop.records.jsonl"
# With a twin's check (bench-twin check --hold-out of the same run): the nine
# charts and the twin's one of measured against predicted.
check twin 10 "$fixtures/serving-a.jsonl" --records "$fixtures/serving-a.records.jsonl" \
  --twin "$fixtures/serving-a.twin.json"
# With each point's energy in the records: energy per good request against
# concurrency and against the rate, each with its cheapest point marked.
check openloop-energy 18 "$fixtures/openloop.jsonl" --records "$fixtures/openloop-energy.records.jsonl"
# Compared with the same run without energy figures: the two energy charts once,
# carrying only the run that has them.
check energy-compare 21 --label energy "$fixtures/openloop.jsonl" --records "$fixtures/openloop-energy.records.jsonl" \
  --label plain "$fixtures/openloop.jsonl" --records "$fixtures/openloop.records.jsonl"

[[ $failures -eq 0 ]]
