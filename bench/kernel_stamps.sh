#!/usr/bin/env bash
# Receive stamps, old stamping against new, on the same runs: bench_ingest's schedule
# mode with --errors 1 at 1, 256 and 1000 streams in three placements, plus
# one TLS run at 256 streams; or the cost per token against the floor for two
# builds of the client, interleaved; or the send side at 1024 streams in the
# three placements: the harness's write lag (its request's start to the
# kernel's transmit stamp of the last byte) against the server's stamp of the
# request's arrival, with a warm pool and with a connection opened per request
# (the server closes each after its answer), connects completed at once and
# through the event loop.
#
#   bench/kernel_stamps.sh errors [BUILD_DIR] [ROUNDS] > errors.jsonl
#   bench/kernel_stamps.sh cost BEFORE_BINARY AFTER_BINARY [ROUNDS] > cost.jsonl
#   bench/kernel_stamps.sh sends [BUILD_DIR] [ROUNDS] > sends.jsonl
#   bench/kernel_stamps.sh table errors.jsonl | cost.jsonl
#   bench/kernel_stamps.sh send-table sends.jsonl
#
# Placements (the machine's CPUs 0 and 1):
#   a  harness and server unpinned, the harness with its own lane count;
#   b  both pinned to CPU 0 (one lane);
#   c  the harness pinned to CPU 0 beside a CPU hog pinned there too, the
#      server on CPU 1. The hog is a busy shell loop started here and ended by
#      its process id.
# Each run prints one JSON line, tagged with its placement and round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

hog=
stop_hog() {
  if [[ -n $hog ]]; then
    kill "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
    hog=
  fi
}
trap stop_hog EXIT

requests_for() {
  case $1 in
    1) echo 20 ;;
    256) echo 768 ;;
    *) echo $(($1 * 2)) ;;
  esac
}

tag() { jq -c --arg placement "$1" --argjson round "$2" '{placement: $placement, round: $round} + .'; }

errors() {
  local bin=${1:-$root/build}/bench_ingest rounds=${2:-2}
  for round in $(seq 1 "$rounds"); do
    for c in 1 256 1000; do
      local n
      n=$(requests_for "$c")
      local common=(--mode schedule --concurrency "$c" --requests "$n" --tokens 64 --client-threads 0 --errors 1)
      "$bin" "${common[@]}" | tag a "$round"
      taskset -c 0 "$bin" "${common[@]}" --server-cpus 0 | tag b "$round"
      taskset -c 0 bash -c 'while :; do :; done' &
      hog=$!
      taskset -c 0 "$bin" "${common[@]}" --server-cpus 1 | tag c "$round"
      stop_hog
    done
    "$bin" --mode schedule --concurrency 256 --requests 768 --tokens 64 --client-threads 0 --errors 1 --tls 1 |
      tag a-tls "$round"
  done
}

sends() {
  local bin=${1:-$root/build}/bench_ingest rounds=${2:-2}
  for round in $(seq 1 "$rounds"); do
    for variant in warm fresh fresh-wait; do
      local common=(--mode schedule --concurrency 1024 --requests 2048 --tokens 64 --client-threads 0 --errors 1)
      case $variant in
        fresh) common+=(--fresh 1) ;;
        fresh-wait) common+=(--fresh 1 --connect wait) ;;
      esac
      "$bin" "${common[@]}" | tag "a-$variant" "$round"
      taskset -c 0 "$bin" "${common[@]}" --server-cpus 0 | tag "b-$variant" "$round"
      taskset -c 0 bash -c 'while :; do :; done' &
      hog=$!
      taskset -c 0 "$bin" "${common[@]}" --server-cpus 1 | tag "c-$variant" "$round"
      stop_hog
    done
  done
}

# One row per run of `sends`, milliseconds: placement-variant, round, write
# lag p50 / p99 / max; the send side by the server's arrival stamp p50 / p99
# / max; write lag − send side p1 / p50 / p99 (the stamps' agreement);
# unstamped writes / writes; the harness's TTFT error against the server's
# p50 / p99 (new stamping); failed requests.
send_table() {
  jq -r '
    def f: if . == null then "–" else (. * 100 | round / 100 | tostring) end;
    def g: if . == null then "–" else (. * 1000 | round / 1000 | tostring) end;
    [.placement, (.round | tostring),
     "\(.errors.write_lag_p50_p99[0] | f) / \(.errors.write_lag_p50_p99[1] | f) / \(.errors.write_lag_max | f)",
     "\(.errors.send_side_p50_p99[0] | f) / \(.errors.send_side_p50_p99[1] | f) / \(.errors.send_side_max | f)",
     (.errors.write_lag_minus_send_side_p1_p50_p99 | map(g) | join(" / ")),
     "\(.errors.unstamped_writes)/\(.timing.writes)",
     "\(.errors.new.ttft_p50_p99[0] | f) / \(.errors.new.ttft_p50_p99[1] | f)",
     (.failed | tostring)] | join(" | ")' "$1"
}

cost() {
  local before=$1 after=$2 rounds=${3:-3}
  for round in $(seq 1 "$rounds"); do
    for c in 256 1024; do
      local common=(--concurrency "$c" --requests $((c * 4)) --tokens 256)
      "$after" --mode floor "${common[@]}" | tag floor "$round"
      "$before" --mode fast "${common[@]}" | tag before "$round"
      "$after" --mode fast "${common[@]}" | tag after "$round"
    done
  done
}

# One row per run, milliseconds as p50 / p99: placement, streams, round, TTFT
# error old, new; ITL error old, new; send side (start to the request's
# arrival at the server); lag (processing − kernel stamp); share of pieces
# read together with an earlier one, by the client's reads / by equal kernel
# stamps (TLS records of one socket read); unstamped reads / reads; new TTFT error
# of first pieces read alone; share of first pieces read with later ones;
# new ITL error p99 of pieces read alone; failed requests. Cost runs: tokens
# per client CPU-second.
table() {
  jq -r '
    def f: if . == null then "–" else (. * 100 | round / 100 | tostring) end;
    def pair(a): "\(a[0] | f) / \(a[1] | f)";
    if .errors then
      [.placement, (.concurrency | tostring), (.round | tostring),
       pair(.errors.old.ttft_p50_p99), pair(.errors.new.ttft_p50_p99),
       pair(.errors.old.itl_p1_p50_p99[1:]), pair(.errors.new.itl_p1_p50_p99[1:]),
       pair(.errors.send_side_p50_p99), pair(.errors.lag_p50_p99),
       ((.errors.coalesced_pieces / ([.errors.pieces, 1] | max) * 1000 | round / 10 | tostring) + " % / " + (.errors.same_stamp_pieces / ([.errors.pieces, 1] | max) * 1000 | round / 10 | tostring) + " %"),
       "\(.errors.unstamped_reads)/\(.errors.reads)",
       pair(.errors.ttft_new_apart_p50_p99),
       ((.errors.first_pieces_coalesced / ([.errors.requests, 1] | max) * 1000 | round / 10 | tostring) + " %"),
       (.errors.itl_new_apart_p1_p50_p99[2] | f), (.failed | tostring)] | join(" | ")
    else
      [.placement, (.concurrency | tostring), (.round | tostring), (.tokens_per_cpu_s | round | tostring),
       ((.failed // 0) | tostring)] | join(" | ")
    end' "$1"
}

case ${1:-} in
  errors) shift; errors "$@" ;;
  cost) shift; cost "$@" ;;
  sends) shift; sends "$@" ;;
  table) shift; table "$@" ;;
  send-table) shift; send_table "$@" ;;
  *) sed -n '2,24p' "$0" >&2; exit 2 ;;
esac
