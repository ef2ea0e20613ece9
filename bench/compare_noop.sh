#!/usr/bin/env bash
# Runs the two no-op ext_proc servers side by side on this machine and prints
# medians and callback/CQ ratios of throughput, p99 message latency, server CPU
# per exchange and resident memory with idle streams held open.
#
# Builds nothing: give it a build directory that already has the bench targets.
#   bench/compare_noop.sh BUILD_DIR [--rounds 3] [--duration 10] [--warmup 2]
#                         [--concurrency "64 256"] [--hold 1000] [--cq-threads N]
# Each round starts both servers afresh, each on its own Unix socket, and
# alternates which goes first. Traffic stays on this machine.
set -euo pipefail

usage() {
  sed -n '6,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
build_dir=$1
shift
rounds=3
duration=10
warmup=2
concurrency="64 256"
hold=1000
hold_seconds=4
cq_threads=0  # noop-server-cq --threads; 0 is one queue per core
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2 ;;
    --duration) duration=$2 ;;
    --warmup) warmup=$2 ;;
    --concurrency) concurrency=$2 ;;
    --hold) hold=$2 ;;
    --cq-threads) cq_threads=$2 ;;
    *) usage ;;
  esac
  shift 2
done

bin=$build_dir/bench
for tool in tarsel-loadgen noop-server-callback noop-server-cq; do
  [[ -x $bin/$tool ]] || { echo "missing $bin/$tool (build it first)" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "jq is required" >&2; exit 2; }

work=$(mktemp -d /tmp/compare-noop.XXXXXX)
results=$work/results.jsonl
ticks_per_s=$(getconf CLK_TCK)
declare -A server_pid=()

stop_server() {
  local api=$1 rc=0
  [[ -n ${server_pid[$api]:-} ]] || return 0
  kill -TERM "${server_pid[$api]}" 2>/dev/null || true
  wait "${server_pid[$api]}" || rc=$?
  unset "server_pid[$api]"
  return "$rc"
}
stop_all() { for api in "${!server_pid[@]}"; do stop_server "$api" || true; done; }
trap stop_all EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_server() {
  local api=$1 socket=$work/$1.sock
  rm -f "$socket"
  local flags=()
  [[ $api == cq ]] && flags=(--threads "$cq_threads")
  "$bin/noop-server-$api" --socket "$socket" "${flags[@]}" 2>>"$work/$api.log" &
  server_pid[$api]=$!
  for _ in $(seq 100); do
    [[ -S $socket ]] && return 0
    sleep 0.05
  done
  echo "noop-server-$api did not start; see $work/$api.log" >&2
  exit 1
}

# RSS of a fresh server before and while `hold` idle streams are open.
measure_hold() {
  local api=$1 round=$2 out=$work/hold-$1-$2.txt
  local pid=${server_pid[$api]} idle held loadgen
  idle=$(rss_kib "$pid")
  "$bin/tarsel-loadgen" --target "unix:$work/$api.sock" --hold "$hold" \
    --duration "$hold_seconds" --json >"$out" &
  loadgen=$!
  for _ in $(seq 300); do
    grep -q '^holding' "$out" && break
    sleep 0.1
  done
  sleep 1  # let the server settle after the last stream opened
  held=$(rss_kib "$pid")
  wait "$loadgen" || echo "hold run failed: $(cat "$out")" >&2
  jq -c --arg api "$api" --argjson round "$round" --argjson idle "$idle" \
    --argjson held "$held" \
    '{kind: "hold", api: $api, round: $round, rss_idle_kib: $idle,
      rss_held_kib: $held, opened: .opened, closed_ok: .closed_ok}' \
    < <(tail -n 1 "$out") >>"$results"
  echo "round $round $api: RSS idle ${idle} KiB, with $hold idle streams ${held} KiB"
}

measure_load() {
  local api=$1 round=$2 c=$3 out=$work/load-$1-$2-$3.txt
  local pid=${server_pid[$api]} t0 t1 loadgen
  "$bin/tarsel-loadgen" --target "unix:$work/$api.sock" --concurrency "$c" \
    --duration "$duration" --warmup "$warmup" --json >"$out" &
  loadgen=$!
  # Server CPU over the measured window only.
  sleep "$warmup"
  t0=$(cpu_ticks "$pid")
  sleep "$duration"
  t1=$(cpu_ticks "$pid")
  wait "$loadgen" || echo "load run reported errors: $(head -n 6 "$out")" >&2
  jq -c --arg api "$api" --argjson round "$round" \
    --argjson cpu "$(awk -v d=$((t1 - t0)) -v t="$ticks_per_s" 'BEGIN {print d / t}')" \
    '{kind: "load", api: $api, round: $round, concurrency: .concurrency,
      rate: .exchanges_per_s, p50: .msg_p50_us, p99: .msg_p99_us,
      p999: .msg_p999_us, errors: .errors, bad: .bad_responses,
      server_cpu_s: $cpu, loadgen_cpu_s: .loadgen_cpu_s,
      server_cpu_us_per_exchange:
        (if .exchanges > 0 then $cpu * 1e6 / .exchanges else null end)}' \
    < <(tail -n 1 "$out") | tee -a "$results" |
    jq -r '"round \(.round) \(.api) c=\(.concurrency): \(.rate | floor)/s, " +
           "msg p50 \(.p50 | floor) us p99 \(.p99 | floor) us, " +
           "server cpu \(.server_cpu_us_per_exchange | floor) us/exchange, " +
           "errors \(.errors)"'
}

echo "# $(date -u +%FT%TZ) $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# rounds $rounds, ${duration}s measured after ${warmup}s warmup, concurrency $concurrency, hold $hold, cq threads $cq_threads"
# Both servers run for the whole round and take turns under load (the idle
# one costs nothing), so that drifting load from other users of the machine
# falls on both alike.
for round in $(seq "$rounds"); do
  if ((round % 2)); then order="callback cq"; else order="cq callback"; fi
  for api in $order; do start_server "$api"; done
  for api in $order; do measure_hold "$api" "$round"; done
  for c in $concurrency; do
    for api in $order; do measure_load "$api" "$round" "$c"; done
  done
  for api in $order; do
    stop_server "$api" || echo "noop-server-$api exited with status $?" >&2
  done
done
echo
echo "# medians over $rounds rounds (ratio = callback / cq)"
jq -rs '
  def median: sort | if length == 0 then null
    elif length % 2 == 1 then .[length / 2 | floor]
    else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def fmt: if . == null then "-" else . * 10 | round / 10 end;
  def row(name; rows; f):
    (rows | map(select(.api == "callback") | f) | median) as $cb
    | (rows | map(select(.api == "cq") | f) | median) as $cq
    | "\(name)\t\($cb | fmt)\t\($cq | fmt)\t" +
      (if $cb != null and $cq != null and $cq > 0
       then $cb / $cq * 1000 | round / 1000 | tostring else "-" end);
  map(select(.kind == "load")) as $load
  | map(select(.kind == "hold")) as $hold
  | "metric\tcallback\tcq\tcallback/cq",
    ($load | map(.concurrency) | unique[] as $c
     | ($load | map(select(.concurrency == $c))) as $rows
     | row("exchanges/s c=\($c)"; $rows; .rate),
       row("msg p50 us c=\($c)"; $rows; .p50),
       row("msg p99 us c=\($c)"; $rows; .p99),
       row("msg p99.9 us c=\($c)"; $rows; .p999),
       row("server cpu us/exchange c=\($c)"; $rows;
           .server_cpu_us_per_exchange)),
    row("rss idle KiB"; $hold; .rss_idle_kib),
    row("rss with \($hold[0].opened) idle streams KiB"; $hold; .rss_held_kib),
    row("rss per idle stream KiB"; $hold;
        (.rss_held_kib - .rss_idle_kib) / .opened)
' "$results" | column -t -s $'\t'
echo "# raw results: $results"
