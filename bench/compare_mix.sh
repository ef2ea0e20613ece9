#!/usr/bin/env bash
# The gateway against the completion-queue no-op server under the realistic
# mix, in one run: server CPU per exchange (the headline), context switches
# per exchange, saturation throughput, and p99 message latency at 70% of the
# no-op server's saturation throughput. Prints per-run lines, medians and
# gateway/no-op ratios.
#
#   bench/compare_mix.sh BUILD_DIR [--rounds 3] [--duration 10] [--warmup 1]
#                        [--concurrency 64] [--gateway-args "..."]
#                        [--other-gateway PATH]... [--tracing]
#                        [--sink-decode] [--pin] [--noop-h2]
#
# --noop-h2 adds the no-op server on the nghttp2 transport (noop-h2) to the
# rotation, measured the same way and set against noop-cq like the gateway.
#
# --other-gateway adds another gateway binary (say, a build of another
# commit, or a wrapper that preloads another allocator) to the rotation as
# "gateway-other" (then "gateway-other2", ...), measured the same way.
# --tracing runs every gateway with tracing on at ratio 1, exporting to a
# local OTLP sink (bench/otlp-sink) started for the run; the sink's span
# count is printed at the end, and a run in which no span arrived fails; its
# CPU per exchange (sink_cpu_us) shows what it took from the shared cores.
# The sink counts spans without decoding them; --sink-decode has it parse
# every export into messages, as a collector would, at several times the cost.
# --pin gives the servers CPU 0 and the load generator (and the sink) CPU 1,
# so that the generator never competes with the server it measures: on a
# two-core machine the unpinned generator takes a core's worth from the
# server at saturation and leaves paced exchanges unstarted.
# Each round starts each server afresh for each measurement and alternates
# which goes first, so that a machine whose load drifts treats both alike.
# Before each measurement the server is warmed for --warmup seconds (16
# streams; not measured).
# Server CPU comes from perf's task-clock when perf may watch the process,
# else from /proc/PID/stat. The last line divides each round's server CPU by
# the load generator's in the same run, which follows the host's speed too.
# The "busy" row and the line after the table give the share of the
# machine's CPUs that server, generator and sink used together at the paced
# point, and the latency ratio that this alone predicts.
# Before and after each measurement a fixed Python loop is timed on each CPU
# in turn (cpu_probe_ms): on a shared host either of this machine's CPUs may
# run at half its speed, and which one changes within seconds. The "CPU
# probes" line counts the readings that took over 1.5 times the fastest one.
# The probes are instants: they show how often the host slowed a CPU during
# the run, not which rounds it spared.
# Builds nothing; traffic stays on this machine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

[[ $# -ge 1 ]] || usage
bench_setup "$1" compare-mix
shift
rounds=3
duration=10
warmup=1
concurrency=64
other_gateways=()
tracing=0
pin=0
noop_h2=0
sink_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2 ;;
    --duration) duration=$2 ;;
    --warmup) warmup=$2 ;;
    --concurrency) concurrency=$2 ;;
    --gateway-args) gateway_args=$2 ;;
    --other-gateway) other_gateways+=("$2") ;;
    --tracing) tracing=1; shift; continue ;;
    --pin) pin=1; shift; continue ;;
    --sink-decode) sink_args=(--decode); shift; continue ;;
    --noop-h2) noop_h2=1; shift; continue ;;
    *) usage ;;
  esac
  shift 2
done
require_exe "$loadgen" "$build/bench/noop-server-cq" "$gateway_bin"
results=$work/results.jsonl
use_perf=0
if perf stat -e context-switches,task-clock true >/dev/null 2>&1; then use_perf=1; fi

server_cpu=()
client_cpu=()
if ((pin)); then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c 1)
fi
if ((tracing)); then start_sink "${client_cpu[@]}" -- "${sink_args[@]}"; fi

# One measured load run against the running server; prints one JSON line.
measure() {  # name phase [loadgen args...]
  local name=$1 phase=$2
  shift 2
  local sock=$work/$name.sock perf_out=$work/perf.txt perf_pid=""
  # Warm the server's caches and connections first; not measured.
  "${client_cpu[@]}" "$loadgen" --target "unix:$sock" "${mix_args[@]}" --concurrency 16 \
    --duration "$warmup" --warmup 0 >/dev/null
  if ((use_perf)); then
    perf stat -x, -e context-switches,task-clock -p "$pid" -o "$perf_out" &
    perf_pid=$!
    sleep 0.2
  fi
  local t0 t1 out k0=-1 k1=-1 probe0 probe1
  probe0=$(cpu_probe)
  t0=$(cpu_ticks "$pid")
  [[ -n $sink_pid ]] && k0=$(cpu_ticks "$sink_pid")
  out=$("${client_cpu[@]}" "$loadgen" --target "unix:$sock" "${mix_args[@]}" --warmup 0 \
    --duration "$duration" --json "$@" | tail -1)
  t1=$(cpu_ticks "$pid")
  [[ -n $sink_pid ]] && k1=$(cpu_ticks "$sink_pid")
  probe1=$(cpu_probe)
  local cs=-1 task_ms=-1
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    cs=$(awk -F, '$3 == "context-switches" {print $1}' "$perf_out")
    task_ms=$(awk -F, '$3 == "task-clock" {print $1}' "$perf_out")
  fi
  python3 - "$name" "$phase" "$out" "$t0" "$t1" "$cs" "$task_ms" "$k0" "$k1" "$probe0" "$probe1" <<'PY'
import json, os, sys
name, phase, out, t0, t1, cs, task_ms, k0, k1, probe0, probe1 = sys.argv[1:]
d = json.loads(out)
n = max(d["exchanges"], 1)
hz = os.sysconf("SC_CLK_TCK")
proc_us = (int(t1) - int(t0)) / hz * 1e6
# perf runs a little longer than the load (it starts first and stops last),
# which only adds idle time; /proc counts whole clock ticks.
cpu_us = float(task_ms) * 1000 if float(task_ms) >= 0 else proc_us
print(json.dumps({
    "server": name, "phase": phase, "xps": d["exchanges_per_s"],
    "p99": d["msg_p99_us"], "p50": d["msg_p50_us"],
    "cpu_us": cpu_us / n, "proc_cpu_us": proc_us / n,
    "cs": float(cs) / n if float(cs) >= 0 else None,
    "errors": d["errors"] + d["bad_responses"], "unstarted": d["unstarted"],
    "loadgen_cpu_us": d["loadgen_cpu_s"] * 1e6 / n,
    # The OTLP sink shares the machine: its CPU per exchange (whole clock
    # ticks) tells how much of the throughput it took.
    "sink_cpu_us": (int(k1) - int(k0)) / hz * 1e6 / n if int(k0) >= 0 else None,
    "cpu_probe_ms": [json.loads(probe0), json.loads(probe1)]}))
PY
}

servers=(noop-cq gateway)
if ((noop_h2)); then
  require_exe "$build/bench/noop-server-h2"
  servers=(noop-cq noop-h2 gateway)
fi
add_other_gateways "${other_gateways[@]}"
n=${#servers[@]}
echo "load: $(uptime)" >&2
for ((r = 0; r < rounds; r++)); do
  # Saturation: every slot starts its next exchange as soon as one ends.
  noop_xps=""
  for ((i = 0; i < n; i++)); do
    s=${servers[(i + r) % n]}
    start_server "$s" "${server_cpu[@]}"
    line=$(measure "$s" saturation --concurrency "$concurrency")
    stop_server
    echo "$line" | tee -a "$results"
    [[ $s == noop-cq ]] && noop_xps=$(echo "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["xps"])')
  done
  # Latency at 70% of this round's no-op saturation, the same offered load for
  # both.
  rate=$(python3 -c "print(round(0.7 * $noop_xps, 1))")
  for ((i = 0; i < n; i++)); do
    s=${servers[(i + r + 1) % n]}
    start_server "$s" "${server_cpu[@]}"
    measure "$s" paced --concurrency "$concurrency" --rate "$rate" | tee -a "$results"
    stop_server
  done
done
echo "load: $(uptime)" >&2

python3 - "$results" "$(nproc)" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
# How busy the machine's CPUs were: server, generator and sink together.
# At the paced point this is well above 70 %, since a paced exchange costs
# more CPU than a saturated one and the generator shares the cores; near a
# full machine, waiting grows as 1/(1 - busy), so a few percent more CPU
# per exchange shows as many percent more latency.
for r in rows:
    r["busy"] = r["xps"] * (r["cpu_us"] + (r["loadgen_cpu_us"] or 0)
                            + (r.get("sink_cpu_us") or 0)) / 1e6 / int(sys.argv[2])
servers = (["noop-cq"] + (["noop-h2"] if any(r["server"] == "noop-h2" for r in rows) else [])
           + ["gateway"]) + sorted({r["server"] for r in rows if r["server"].startswith("gateway-other")})
def med(server, phase, key):
    v = [r[key] for r in rows if r["server"] == server and r["phase"] == phase and r[key] is not None]
    return statistics.median(v) if v else float("nan")
print()
head = f"{'phase':11} {'metric':16}" + "".join(f" {s:>13}" for s in servers)
head += "".join(f" {s + '/noop':>18}" for s in servers[1:])
print(head)
for phase, metrics in (("saturation", ("xps", "cpu_us", "proc_cpu_us", "cs", "p99", "loadgen_cpu_us")
                                      + (("sink_cpu_us",) if any(r.get("sink_cpu_us") for r in rows) else ())),
                       ("paced", ("xps", "cpu_us", "cs", "busy", "p50", "p99"))):
    for m in metrics:
        vals = [med(s, phase, m) for s in servers]
        line = f"{phase:11} {m:16}" + "".join(f" {v:13.2f}" for v in vals)
        line += "".join(f" {v / vals[0] if vals[0] else float('nan'):18.2f}" for v in vals[1:])
        print(line)
for srv in servers[1:]:
    bn, bs = med("noop-cq", "paced", "busy"), med(srv, "paced", "busy")
    if bn < 1 and bs < 1:
        print(f"paced: machine busy {bn:.2f} with the no-op, {bs:.2f} with {srv}; "
              f"1/(1 - busy) alone makes waiting {(1 - bn) / (1 - bs):.2f}x as long")
probes = [ms for r in rows for p in r["cpu_probe_ms"] for ms in p]
if probes:
    fastest = min(probes)
    slow = sum(1 for ms in probes if ms > 1.5 * fastest)
    print(f"CPU probes: {slow} of {len(probes)} readings took over 1.5x the "
          f"fastest ({fastest:.1f} ms; median {statistics.median(probes):.1f})")
errors = sum(r["errors"] for r in rows)
print(f"runs {len(rows)}, errors {errors}, unstarted (paced) "
      f"{sum(r['unstarted'] for r in rows if r['phase'] == 'paced')}")
# Ratios per round, side by side, show the spread the medians hide. Their
# median pairs each server with the other measured next to it, which a
# host whose speed drifts between rounds disturbs less than the ratio of
# medians above.
for s in servers[1:]:
    for phase, key in (("saturation", "cpu_us"), ("saturation", "cs"), ("saturation", "xps"), ("paced", "p99")):
        a = [r[key] for r in rows if r["server"] == "noop-cq" and r["phase"] == phase]
        b = [r[key] for r in rows if r["server"] == s and r["phase"] == phase]
        ratios = [y / x if x and y is not None else None for x, y in zip(a, b)]
        known = [q for q in ratios if q is not None]
        paired = f" (median {statistics.median(known):.2f})" if known else ""
        print(f"{s}/noop {phase} {key} per round: " +
              " ".join(f"{q:.2f}" if q is not None else "?" for q in ratios) + paired)
    # The host's speed moves the generator's CPU per exchange with the
    # server's (both share it, pinned or not); the server's CPU taken
    # relative to the generator's in the same run leaves most of that out.
    # It leans towards the gateway: the generator does a few percent more
    # work against it (larger responses), and whatever the gateway's larger
    # working set costs a neighbour sharing caches with it is divided out.
    a = [r for r in rows if r["server"] == "noop-cq" and r["phase"] == "saturation"]
    b = [r for r in rows if r["server"] == s and r["phase"] == "saturation"]
    rel = [(y["cpu_us"] / y["loadgen_cpu_us"]) / (x["cpu_us"] / x["loadgen_cpu_us"])
           for x, y in zip(a, b) if x["loadgen_cpu_us"] and y["loadgen_cpu_us"]]
    if rel:
        print(f"{s}/noop saturation cpu_us per generator cpu_us per round: " +
              " ".join(f"{q:.2f}" for q in rel) + f" (median {statistics.median(rel):.2f})")
PY
echo "raw results: $results" >&2
if ((tracing)); then
  stop_sink
  read -r spans rejected < <(tail -1 "$work/sink.out" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["spans"], d.get("rejected", 0))')
  if ((spans == 0)); then
    echo "no span reached the OTLP sink: tracing was not measured" >&2
    exit 1
  fi
  if ((rejected != 0)); then
    echo "the OTLP sink rejected $rejected exports" >&2
    exit 1
  fi
fi
