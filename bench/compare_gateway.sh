#!/usr/bin/env bash
# Runs the gateway and the two no-op ext_proc servers side by side under the
# same load and prints, per server, the median of exchanges/s, message p99
# and server CPU per exchange, plus resident memory with idle streams open.
# Builds nothing.
#   bench/compare_gateway.sh BUILD_DIR [ROUNDS] [DURATION_S] [CONCURRENCY]
set -euo pipefail
build=${1:?build dir}
rounds=${2:-3}
duration=${3:-10}
conc=${4:-64}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
loadgen=$build/bench/tarsel-loadgen

start_server() {  # name -> pid on stdout
  case $1 in
    gateway) "$build/src/tarsel-mcp-gateway" --socket "$dir/$1.sock" \
      --observability-json '{"Metrics":{"Prometheus":{"Port":0}}}' >/dev/null 2>&1 & ;;
    noop-cq) "$build/bench/noop-server-cq" --socket "$dir/$1.sock" >/dev/null 2>&1 & ;;
    noop-callback) "$build/bench/noop-server-callback" --socket "$dir/$1.sock" >/dev/null 2>&1 & ;;
  esac
  echo $!
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

servers=(gateway noop-cq noop-callback)
for ((r = 0; r < rounds; r++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    s=${servers[(i + r) % ${#servers[@]}]}
    pid=$(start_server "$s")
    for _ in $(seq 50); do [ -S "$dir/$s.sock" ] && break; sleep 0.1; done
    t0=$(cpu_ticks "$pid")
    out=$("$loadgen" --target "unix:$dir/$s.sock" --concurrency "$conc" \
      --duration "$duration" --warmup 0 --json | tail -1)
    t1=$(cpu_ticks "$pid")
    idle=$(rss_kib "$pid")
    "$loadgen" --target "unix:$dir/$s.sock" --hold 1000 --duration 3 >/dev/null 2>&1 &
    lg=$!
    sleep 2
    held=$(rss_kib "$pid")
    wait $lg || true
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
    python3 - "$s" "$out" "$t0" "$t1" "$idle" "$held" >> "$dir/results" <<'PY'
import json, os, sys
s, out, t0, t1, idle, held = sys.argv[1:]
d = json.loads(out)
hz = os.sysconf("SC_CLK_TCK")
cpu_us = (int(t1) - int(t0)) / hz * 1e6
print(json.dumps({"server": s, "xps": d["exchanges_per_s"], "p99": d["msg_p99_us"],
                  "cpu_us": cpu_us / max(d["exchanges"], 1), "errors": d["errors"],
                  "rss_idle": int(idle), "rss_1000": int(held)}))
PY
  done
done
python3 - "$dir/results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
by = {}
for r in rows: by.setdefault(r["server"], []).append(r)
print(f"{'server':15} {'exch/s':>9} {'p99 us':>9} {'cpu us/exch':>12} {'rss KiB':>8} {'+1000 idle':>10} errors")
med = {}
for s, rs in by.items():
    m = {k: statistics.median(r[k] for r in rs) for k in ("xps", "p99", "cpu_us", "rss_idle", "rss_1000")}
    med[s] = m
    print(f"{s:15} {m['xps']:9.0f} {m['p99']:9.0f} {m['cpu_us']:12.1f} {m['rss_idle']:8.0f} {m['rss_1000']:10.0f} {sum(r['errors'] for r in rs)}")
g, c = med["gateway"], med["noop-cq"]
print(f"gateway/noop-cq: throughput {g['xps']/c['xps']:.2f}, cpu per exchange {g['cpu_us']/c['cpu_us']:.2f}")
PY
