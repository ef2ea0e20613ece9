#!/usr/bin/env bash
# Instructions per exchange of the gateway and of the completion-queue no-op
# server under the realistic mix, counted by callgrind. Unlike CPU time, the
# counts do not depend on what else runs on the machine, so they compare
# builds and servers on a busy machine too.
#
#   bench/callgrind_mix.sh BUILD_DIR [--duration 10] [--servers "noop-cq gateway"]
#                          [--gateway-bin PATH] [--gateway-args "..."] [--tracing]
#                          [--warmup SECONDS]
#
# Counting starts after a warm-up run (2 s, 15 s with --tracing) and covers
# the measured run only; the per-function profiles stay in the printed
# folder (callgrind_annotate). With tracing the warm-up is longer because
# span records are reused only once the first batches have been exported:
# under valgrind the gateway serves some 150 exchanges a second, so the
# first thousand or so spans, each on a new record, take several seconds.
# --tracing runs the gateway with tracing on at ratio 1, exporting to a local
# OTLP sink (bench/otlp-sink) started for the run, as compare_mix.sh does.
# Each thread is then counted on its own and the line also gives the span
# export thread's share ("export_instructions"), so that the serving path
# and the export path are told apart.
# Few streams at once, so that the exchanges still open when counting stops
# (counted in instructions, not in exchanges) weigh little.
set -euo pipefail

usage() {
  sed -n '6,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
build=$1
shift
duration=10
servers="noop-cq gateway"
gateway_bin=$build/src/tarsel-mcp-gateway
gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":0}}}'
tracing=0
warmup=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2 ;;
    --warmup) warmup=$2 ;;
    --servers) servers=$2 ;;
    --gateway-bin) gateway_bin=$2 ;;
    --gateway-args) gateway_args=$2 ;;
    --tracing) tracing=1; shift; continue ;;
    *) usage ;;
  esac
  shift 2
done

loadgen=$build/bench/tarsel-loadgen
work=$(mktemp -d /tmp/callgrind-mix.XXXXXX)
pid=""
sink_pid=""
trap '[[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null; [[ -n $sink_pid ]] && kill -TERM "$sink_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
threads=()
[[ -n $warmup ]] || { ((tracing)) && warmup=15 || warmup=2; }
if ((tracing)); then
  [[ -x $build/bench/otlp-sink ]] || { echo "missing $build/bench/otlp-sink" >&2; exit 2; }
  "$build/bench/otlp-sink" --port_file "$work/sink.port" >"$work/sink.out" 2>"$work/sink.err" &
  sink_pid=$!
  for _ in $(seq 100); do [[ -s $work/sink.port ]] && break; sleep 0.1; done
  [[ -s $work/sink.port ]] || { echo "otlp-sink did not start" >&2; exit 1; }
  sink_port=$(cat "$work/sink.port")
  gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":0}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":"127.0.0.1:'$sink_port'","Insecure":true}}}'
  threads=(--separate-threads=yes)
fi
mix_args=(--mix realistic --policy bench --headers 24 --channels 4 --concurrency 4)

for s in $servers; do
  sock=$work/$s.sock
  out=$work/$s.callgrind
  case $s in
    gateway)
      # shellcheck disable=SC2086  # the arguments are split on purpose
      valgrind --tool=callgrind --callgrind-out-file="$out" "${threads[@]}" \
        "$gateway_bin" --socket "$sock" $gateway_args \
        >/dev/null 2>"$work/$s.err" & ;;
    noop-cq)
      valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$build/bench/noop-server-cq" --socket "$sock" \
        >/dev/null 2>"$work/$s.err" & ;;
    *) usage ;;
  esac
  pid=$!
  for _ in $(seq 600); do [[ -S $sock ]] && break; sleep 0.1; done
  "$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration "$warmup" --warmup 0 >/dev/null
  callgrind_control -z "$pid" >/dev/null
  json=$("$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration "$duration" \
    --warmup 0 --json | tail -1)
  callgrind_control -d "$pid" >/dev/null
  sleep 1
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  # The dump taken after the measured run is the highest-numbered part (one
  # file per thread with --separate-threads: NAME.PART-THREAD).
  last=$(ls "$out".* 2>/dev/null | sed -E 's/.*\.callgrind\.([0-9]+).*/\1/' | sort -n | tail -1)
  python3 - "$s" "$json" "$out.$last" <<'PY'
import glob, json, re, sys
s, out, prefix = sys.argv[1:]
d = json.loads(out)
n = max(d["exchanges"] + d["errors"], 1)
files = sorted(glob.glob(prefix + "-*")) or [prefix]
total = export = 0
for f in files:
    text = open(f, errors="replace").read()
    ir = int(re.search(r"^summary: (\d+)", text, re.M).group(1))
    total += ir
    # The batch span processor's worker is the span export thread.
    if re.search(r"^c?fn=\(\d+\) telemetry::\(anonymous namespace\)::Worker\("
                 r"std::shared_ptr<telemetry::\(anonymous namespace\)::BatchState>\)",
                 text, re.M):
        export += ir
line = {"server": s, "exchanges": d["exchanges"], "errors": d["errors"],
        "instructions": total, "instructions_per_exchange": total / n}
if len(files) > 1:
    line["export_instructions_per_exchange"] = export / n
    line["other_threads_instructions_per_exchange"] = (total - export) / n
line["profile"] = prefix
print(json.dumps(line))
PY
done
if ((tracing)); then
  kill -TERM "$sink_pid"
  wait "$sink_pid" 2>/dev/null || true
  sink_pid=""
  echo "otlp-sink received: $(tail -1 "$work/sink.out")"
fi
