#!/usr/bin/env bash
# Soak: runs the gateway under a mixed load for a bounded time, samples its
# resident memory every second and prints the curve's figures: RSS at the
# end of warm-up and once a minute after it, and the slope after warm-up
# (overall and per half). Memory must not grow once warmed up. Builds
# nothing.
#   bench/soak.sh BUILD_DIR [--minutes N] [--warmup SECONDS] [--csv FILE]
# Default: 3 minutes, of which the first 30 seconds are warm-up.
#
# The load, all at once on one gateway with metrics and tracing on:
#   - small tool calls at high rate (32 streams, 1 KiB bodies);
#   - large bodies (4 streams, 1 MiB requests, 256 KiB responses);
#   - waves of 500 idle streams held for 5 seconds and half-closed;
#   - a scrape and two probes of the admin endpoint every second;
#   - every stream traced, to a collector that is not there (spans are
#     dropped by the bounded queue, failures reported).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

[[ $# -ge 1 ]] || usage
bench_setup "$1" soak
shift
remove_work=1
minutes=3
warmup=30
csv=
while [[ $# -gt 0 ]]; do
  case $1 in
    --minutes) minutes=$2 ;;
    --warmup) warmup=$2 ;;
    --csv) csv=$2 ;;
    *) usage ;;
  esac
  shift 2
done
require_exe "$loadgen" "$gateway_bin"
total=$(python3 -c "print(int(float('$minutes') * 60))")
if [ "$total" -le "$warmup" ]; then
  echo "the run must last longer than its warm-up" >&2
  exit 2
fi

admin=$(free_port)
dead=$(free_port)  # nobody listens here
gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":'$admin'}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":"127.0.0.1:'$dead'","Insecure":true}}}'
start_server gateway
gw=$pid
target=unix:$work/gateway.sock
end=$(( $(date +%s) + total ))

# Each load runs in rounds of at most 20 seconds until the end; one JSON
# result line per round.
load() {  # name, loadgen flags...
  local name=$1
  shift
  while [ "$(date +%s)" -lt "$end" ]; do
    local left=$(( end - $(date +%s) ))
    [ "$left" -gt 20 ] && left=20
    [ "$left" -le 0 ] && break
    "$loadgen" --target "$target" --warmup 0 --duration "$left" --json "$@" \
      2>>"$work/$name.err" | tail -1 >>"$work/$name.jsonl" || true
  done
}
hold() {
  while [ $(( end - $(date +%s) )) -gt 5 ]; do
    "$loadgen" --target "$target" --hold 500 --duration 5 \
      >>"$work/hold.out" 2>&1 || echo "hold round failed" >>"$work/hold.out"
  done
}
scrape() {
  while [ "$(date +%s)" -lt "$end" ]; do
    for path in /metrics /healthz /readyz; do
      python3 - "$admin" "$path" >>"$work/scrape.out" 2>&1 <<'PY' || true
import sys, urllib.request
port, path = sys.argv[1:]
with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
    r.read()
PY
    done
    sleep 1
  done
}

load small --concurrency 32 --body_bytes 1024 --channels 4 &
pids+=($!)
load large --concurrency 4 --body_bytes 1048576 --response_body_bytes 262144 --channels 1 &
pids+=($!)
hold &
pids+=($!)
scrape &
pids+=($!)

# One sample a second, on the second, however busy the machine: seconds
# since the start, RSS in KiB, open descriptors, threads.
if ! python3 - "$gw" "$end" "$work/rss.csv" <<'PY'
import os, sys, time
pid, end, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
start = time.monotonic()
wall_end = end - time.time() + start
n = 0
with open(out, "w") as f:
    while time.monotonic() < wall_end:
        try:
            status = open(f"/proc/{pid}/status").read()
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except FileNotFoundError:
            sys.exit(1)
        fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
        rss = int(fields["VmRSS"].split()[0])
        threads = int(fields["Threads"])
        f.write(f"{n},{rss},{fds},{threads}\n")
        f.flush()
        n += 1
        time.sleep(max(0.0, start + n - time.monotonic()))
PY
then
  echo "gateway died" >&2
  tail -20 "$work/gateway.err" >&2
  exit 1
fi
wait "${pids[@]}" 2>/dev/null || true
pids=()
kill -TERM "$gw"
wait "$gw" || { echo "gateway exited with status $?" >&2; }
pid=""
[ -n "$csv" ] && cp "$work/rss.csv" "$csv"

python3 - "$work" "$warmup" <<'PY'
import glob, json, os, statistics, sys
d, warmup = sys.argv[1], int(sys.argv[2])
rows = [tuple(map(int, l.split(","))) for l in open(os.path.join(d, "rss.csv")) if l.strip()]
after = [r for r in rows if r[0] >= warmup]
if len(after) < 20:
    sys.exit("too few samples after warm-up")
rss = [r[1] for r in after]
t = [r[0] for r in after]

def slope_of(ts, vs):
    """Least-squares slope of RSS over time, in KiB per second."""
    mt, mv = statistics.fmean(ts), statistics.fmean(vs)
    return sum((a - mt) * (b - mv) for a, b in zip(ts, vs)) / sum((a - mt) ** 2 for a in ts)

slope = slope_of(t, rss)
half = len(after) // 2
q = max(len(rss) // 4, 5)
first, last = statistics.median(rss[:q]), statistics.median(rss[-q:])
print(f"samples: {len(rows)} (1/s), warm-up {warmup} s, measured {len(after)} s")
print(f"RSS at end of warm-up: {rows[min(warmup, len(rows) - 1)][1]} KiB; peak during warm-up: {max(r[1] for r in rows[:warmup] or rows[:1])} KiB")
print(f"RSS after warm-up: min {min(rss)} / median {statistics.median(rss):.0f} / max {max(rss)} KiB")
print(f"median of first quarter {first:.0f} KiB, of last quarter {last:.0f} KiB: change {last - first:+.0f} KiB ({(last - first) / first * 100:+.1f} %)")
print(f"trend after warm-up: {slope * 60:+.1f} KiB/min")
# Memory that settles (allocator arenas, caches filling) flattens out;
# memory that leaks keeps its slope in the second half.
print(f"trend, first half after warm-up: {slope_of(t[:half], rss[:half]) * 60:+.1f} KiB/min; "
      f"second half: {slope_of(t[half:], rss[half:]) * 60:+.1f} KiB/min")
# The curve: RSS at the end of warm-up, then once a minute (each point the
# median of the 10 s around it, so one busy second does not move it).
by_t = {r[0]: r[1] for r in rows}
points = list(range(warmup, rows[-1][0] + 1, 60))
if points[-1] != rows[-1][0]:
    points.append(rows[-1][0])
curve = []
for p in points:
    near = [by_t[s] for s in range(p - 5, p + 5) if s in by_t]
    curve.append(f"{p}s {statistics.median(near):.0f}")
print("RSS curve (KiB): " + ", ".join(curve))
fds = [r[2] for r in after]
thr = [r[3] for r in after]
print(f"open descriptors: min {min(fds)} / max {max(fds)}; threads: min {min(thr)} / max {max(thr)}")
for name in ("small", "large"):
    res = [json.loads(l) for l in open(os.path.join(d, name + ".jsonl")) if l.strip().startswith("{")]
    ex = sum(r.get("exchanges", 0) for r in res)
    err = sum(r.get("errors", 0) for r in res)
    xps = [r["exchanges_per_s"] for r in res if "exchanges_per_s" in r]
    med = statistics.median(xps) if xps else 0
    print(f"load {name}: {len(res)} rounds, {ex} exchanges, {err} errors, median {med:.0f} exchanges/s")
holds = open(os.path.join(d, "hold.out")).read().count("hold round failed") if os.path.exists(os.path.join(d, "hold.out")) else 0
print(f"idle-stream waves failed: {holds}")
scr = open(os.path.join(d, "scrape.out")).read().strip() if os.path.exists(os.path.join(d, "scrape.out")) else ""
print(f"admin requests failed: {scr.count('Error')}")
PY
