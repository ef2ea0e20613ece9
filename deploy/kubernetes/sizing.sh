#!/usr/bin/env bash
# Measures what the Pod's resource requests are sized from: the gateway as
# deployed (metrics on, admin endpoint up, Unix socket) under the load
# generator. Prints, per round, exchanges/s, the gateway's CPU per exchange,
# its resident memory idle, after the load (and its peak), and with 1000
# idle streams held open; then the medians. Builds nothing.
#   deploy/kubernetes/sizing.sh BUILD_DIR [ROUNDS] [DURATION_S] [CONCURRENCY]
set -euo pipefail
build=${1:?build dir}
rounds=${2:-3}
duration=${3:-10}
conc=${4:-64}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gateway=$build/src/tarsel-mcp-gateway
loadgen=$build/bench/tarsel-loadgen

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

for ((r = 0; r < rounds; r++)); do
  port=$(free_port)
  "$gateway" --socket "$dir/gw.sock" \
    --observability-json "{\"Metrics\":{\"Prometheus\":{\"Port\":$port}}}" \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -S "$dir/gw.sock" ] && break; sleep 0.1; done
  idle=$(status_kib "$pid" VmRSS)
  t0=$(cpu_ticks "$pid")
  out=$("$loadgen" --target "unix:$dir/gw.sock" --concurrency "$conc" \
    --duration "$duration" --warmup 0 --json | tail -1)
  t1=$(cpu_ticks "$pid")
  loaded=$(status_kib "$pid" VmRSS)
  peak=$(status_kib "$pid" VmHWM)
  "$loadgen" --target "unix:$dir/gw.sock" --hold 1000 --duration 4 \
    >"$dir/hold" 2>&1 &
  lg=$!
  for _ in $(seq 100); do grep -q holding "$dir/hold" && break; sleep 0.1; done
  held=$(status_kib "$pid" VmRSS)
  wait $lg || true
  kill -TERM "$pid"
  wait "$pid" || true
  python3 - "$out" "$t0" "$t1" "$idle" "$loaded" "$peak" "$held" \
    >>"$dir/results" <<'PY'
import json, os, sys
out, t0, t1, idle, loaded, peak, held = sys.argv[1:]
d = json.loads(out)
cpu_s = (int(t1) - int(t0)) / os.sysconf("SC_CLK_TCK")
print(json.dumps({"xps": d["exchanges_per_s"], "errors": d["errors"],
                  "cpu_us": cpu_s * 1e6 / max(d["exchanges"], 1),
                  "cores": cpu_s / float(d.get("duration_s", 0) or 1),
                  "idle": int(idle), "loaded": int(loaded), "peak": int(peak),
                  "held": int(held)}))
PY
  tail -1 "$dir/results"
done
python3 - "$dir/results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
m = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
print(f"median of {len(rows)}: {m['xps']:.0f} exchanges/s, "
      f"{m['cpu_us']:.1f} us CPU per exchange, RSS idle {m['idle']:.0f} KiB, "
      f"after load {m['loaded']:.0f} KiB (peak {m['peak']:.0f} KiB), "
      f"1000 idle streams {m['held']:.0f} KiB "
      f"(+{(m['held'] - m['loaded']) / 1000:.1f} KiB per stream), "
      f"errors {sum(r['errors'] for r in rows)}")
PY
