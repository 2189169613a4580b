#!/usr/bin/env bash
# Renders a bench-report HTML page to a PNG with headless Chromium.
#   scripts/report-screenshot.sh IN.html[#PART] OUT.png [WIDTH,HEIGHT]
# With #PART the picture shows that part of the page alone: #charts,
# #open-loop, #engine, #timing or #twin (the page's ?part=PART view).
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: scripts/report-screenshot.sh IN.html[#PART] OUT.png [WIDTH,HEIGHT]   (default 1280,2400)" >&2
  exit 2
fi
in=$1
part=""
if [[ "$in" == *"#"* ]]; then
  part="?part=${in#*#}"
  in=${in%%#*}
fi
in=$(realpath "$in")
out=$(realpath -m "$2")
size=${3:-1280,2400}
command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" --hide-scrollbars \
  --virtual-time-budget=5000 --window-size="$size" --screenshot="$out" "file://$in$part" >/dev/null 2>&1
[[ -s "$out" ]] || { echo "chromium wrote no screenshot to $out" >&2; exit 1; }
echo "$out"
