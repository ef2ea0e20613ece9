#!/usr/bin/env bash
# Instructions per exchange of the gateway and of the completion-queue no-op
# server under the realistic mix, counted by callgrind. Unlike CPU time, the
# counts do not depend on what else runs on the machine, so they compare
# builds and servers on a busy machine too.
#
#   bench/callgrind_mix.sh BUILD_DIR [--duration 10] [--servers "noop-cq gateway"]
#                          (servers: noop-cq, noop-h2, gateway)
#                          [--gateway-bin PATH] [--gateway-args "..."] [--tracing]
#                          [--warmup SECONDS] [--mix realistic|toolscall]
#                          [--transport grpc|nghttp2]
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
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

[[ $# -ge 1 ]] || usage
bench_setup "$1" callgrind-mix
shift
duration=10
server_list="noop-cq gateway"
tracing=0
warmup=""
transport=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2 ;;
    --warmup) warmup=$2 ;;
    --servers) server_list=$2 ;;
    --gateway-bin) gateway_bin=$2 ;;
    --gateway-args) gateway_args=$2 ;;
    --tracing) tracing=1; shift; continue ;;
    --mix) mix_args[1]=$2 ;;
    --transport) transport=$2 ;;
    *) usage ;;
  esac
  shift 2
done
require_exe "$loadgen"

threads=()
[[ -n $warmup ]] || { ((tracing)) && warmup=15 || warmup=2; }
if ((tracing)); then
  start_sink --
  threads=(--separate-threads=yes)
fi
# After the sink, which sets gateway_args afresh.
[[ -z $transport ]] || gateway_args+=" --transport $transport"
# Few streams at once (see above); valgrind is slow to start the servers.
mix_args+=(--concurrency 4)
start_tenths=600

for s in $server_list; do
  sock=$work/$s.sock
  out=$work/$s.callgrind
  case $s in
    gateway) start_server "$s" valgrind --tool=callgrind --callgrind-out-file="$out" "${threads[@]}" ;;
    noop-cq|noop-h2) start_server "$s" valgrind --tool=callgrind --callgrind-out-file="$out" ;;
    *) usage ;;
  esac
  "$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration "$warmup" --warmup 0 >/dev/null
  callgrind_control -z "$pid" >/dev/null
  json=$("$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration "$duration" \
    --warmup 0 --json | tail -1)
  callgrind_control -d "$pid" >/dev/null
  sleep 1
  stop_server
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
if ((tracing)); then stop_sink; fi
