#!/usr/bin/env bash
# Starts llama.cpp's server (from the cache scripts/get-llama.sh fills) on a
# free loopback port with the tiny model, the way the tests and the main job
# start engine-sim: once the server answers /health with 200 it prints one line
#   listening on http://127.0.0.1:PORT
# on standard output and then stays until it is stopped (SIGTERM or SIGINT to
# this script's PID stops the server too). The server's own log goes to
# $LLAMA_SERVE_LOG when set, else to a temporary file that is shown when the
# server fails to start.
#
# Usage: llama-serve.sh [--slots N] [--ctx N] [--threads N] [--prompt-cache]
#                       [--byte-token-bias B] [-- extra llama-server flags]
# Defaults (docs/llama.md says why): 4 slots, 12288 tokens of context shared
# among them (3072 per slot: the balanced, decode-heavy and prefill-heavy
# profiles' prompts and answers fit), one compute thread, prompt caching off
# so that repeated prompts are prefilled every time and points stay comparable,
# and the logits of the vocabulary's 256 byte tokens lowered by 0.5: with
# random weights a lone byte (not UTF-8) otherwise lands in most long answers,
# and the server ends such a stream with an error event instead of finishing
# it; at 0.5 about one answer in 12 still meets it, so both paths are seen.
# --byte-token-bias 0 leaves the logits as the model gives them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

slots=4
ctx=12288
threads=1
cache=(--no-cache-prompt --cache-ram 0)
byte_bias=0.5
extra=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --slots) slots=$2; shift 2 ;;
    --ctx) ctx=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --prompt-cache) cache=(--cache-prompt); shift ;;
    --byte-token-bias) byte_bias=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "llama-serve: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

dir=${BENCH_LLAMA_DIR:-$(bash "$here/scripts/get-llama.sh")}
server=$dir/bin/llama-server
model=$dir/model/tiny-llama.gguf
[ -x "$server" ] && [ -f "$model" ] || { echo "llama-serve: no server or model in $dir; run scripts/get-llama.sh" >&2; exit 1; }

# The server also takes its settings from LLAMA_ARG_* variables; a user's
# exported ones must not change what is measured.
while IFS= read -r name; do unset "$name"; done < <(env | sed -n 's/^\(LLAMA_ARG_[A-Za-z0-9_]*\)=.*/\1/p')

# The server's log: $LLAMA_SERVE_LOG, else a temporary file removed at the end.
log=${LLAMA_SERVE_LOG:-}
own_log=""
if [ -z "$log" ]; then
  log=$(mktemp "${TMPDIR:-/tmp}/llama-serve.XXXXXX.log")
  own_log=$log
fi
# The byte tokens <0x00>…<0xFF> are ids 3 to 258 of the SentencePiece vocabulary.
if ! [[ "$byte_bias" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "llama-serve: --byte-token-bias needs a number of 0 or more, not '$byte_bias'" >&2
  exit 2
fi
bias=()
if [[ ! "$byte_bias" =~ ^0+(\.0+)?$ ]]; then
  for id in $(seq 3 258); do bias+=(--logit-bias "$id-$byte_bias"); done
fi
# --no-webui: nothing but the API; --alias: the model's name in /v1/models
# and in answers, as jobs name it.
"$server" -m "$model" --alias tiny-llama --host 127.0.0.1 --port 0 \
  -np "$slots" -c "$ctx" -t "$threads" -tb "$threads" --metrics --no-webui "${cache[@]}" \
  "${bias[@]}" "${extra[@]}" >>"$log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -z "$own_log" ] || rm -f "$own_log"
}
trap 'cleanup; exit 0' TERM INT
trap cleanup EXIT

health() {
  # One GET /health over bash's own TCP; true when the answer is 200.
  exec 3<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 1
  printf 'GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n' >&3
  local status
  IFS= read -r -t 5 status <&3 || status=""
  exec 3<&- 3>&-
  [[ "$status" == "HTTP/1.1 200"* ]]
}
port=""
for _ in $(seq 1 1200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "llama-serve: the server exited during start-up; the end of its log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  # The port is in the server's log line "... listening on http://127.0.0.1:PORT".
  [ -n "$port" ] || port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
  if [ -n "$port" ] && health "$port"; then
    echo "listening on http://127.0.0.1:$port"
    wait "$pid"
    exit $?
  fi
  sleep 0.1
done
echo "llama-serve: the server was not ready within 120 s; the end of its log:" >&2
tail -n 20 "$log" >&2
exit 1
