#!/usr/bin/env bash
# Rendering time of a ten-run comparison: bench-report writing the HTML page
# (wall time, best of 5) and the page drawing itself in headless Chromium (the
# page's own data-render-ms: parsing the data, drawing every chart, checking the
# canvases; best of 3 loads).
#   bench/bench_report.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
fixtures=$root/tests/fixtures/report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Ten runs: the fixtures' serving runs (with records) and the run without power, in turn.
args=()
for i in $(seq 1 10); do
  case $((i % 3)) in
    0) args+=(--label "run$i" "$fixtures/nopower.jsonl") ;;
    1) args+=(--label "run$i" "$fixtures/serving-a.jsonl") ;;
    2) args+=(--label "run$i" "$fixtures/serving-b.jsonl") ;;
  esac
done
# --records pairs with the files in order: give every file one (the run without power has none, so stop there).
rec=(--records "$fixtures/serving-a.records.jsonl" --records "$fixtures/serving-b.records.jsonl")

best_ms() { sort -n | head -n 1; }

gen=()
for _ in 1 2 3 4 5; do
  t0=$(date +%s%N)
  "$build/bench-report" --quiet --html "$work/ten.html" --csv "$work/ten.csv" "${rec[@]}" "${args[@]}"
  t1=$(date +%s%N)
  gen+=($(((t1 - t0) / 1000)))
done
gen_us=$(printf '%s\n' "${gen[@]}" | best_ms)

render=()
for _ in 1 2 3; do
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  body=$(chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" --dump-dom "file://$work/ten.html" 2>/dev/null |
    grep -o '<body[^>]*>' | head -n 1)
  state=$(sed -n 's/.*data-rendered="\([^"]*\)".*/\1/p' <<<"$body")
  [[ "$state" == "ok" ]] || { echo "the page did not render: $body" >&2; exit 1; }
  render+=("$(sed -n 's/.*data-render-ms="\([^"]*\)".*/\1/p' <<<"$body")")
  charts=$(sed -n 's/.*data-charts="\([^"]*\)".*/\1/p' <<<"$body")
done
render_ms=$(printf '%s\n' "${render[@]}" | sort -g | head -n 1)

printf 'ten-run comparison: page %s KiB, %s charts\n' "$(($(stat -c %s "$work/ten.html") / 1024))" "$charts"
printf '  bench-report --html --csv: %s.%03d ms (best of 5)\n' "$((gen_us / 1000))" "$((gen_us % 1000))"
printf '  page render in Chromium:   %s ms (best of 3; all loads: %s)\n' "$render_ms" "${render[*]}"
