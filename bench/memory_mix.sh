#!/usr/bin/env bash
# Resident memory of the gateway and of the completion-queue no-op server:
# idle after a load run of the realistic mix, and with streams held open in
# the middle of an exchange (request headers and a 2 KiB request body sent
# and answered, the response not yet begun). Prints VmRSS per server and the
# cost of each held stream.
#
#   bench/memory_mix.sh BUILD_DIR [--streams "1000 10000"] [--rounds 1]
#                       [--gateway-args "..."] [--other-gateway PATH]...
#
# --other-gateway adds another gateway binary (say, a wrapper that preloads
# another allocator) as "gateway-other" (then "gateway-other2", ...).
# Builds nothing; traffic stays on this machine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

[[ $# -ge 1 ]] || usage
bench_setup "$1" memory-mix
shift
streams="1000 10000"
rounds=1
other_gateways=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --streams) streams=$2 ;;
    --rounds) rounds=$2 ;;
    --gateway-args) gateway_args=$2 ;;
    --other-gateway) other_gateways+=("$2") ;;
    *) usage ;;
  esac
  shift 2
done
require_exe "$loadgen" "$build/bench/noop-server-cq" "$gateway_bin"
# The held streams share the generator's four connections, thousands to a
# connection, beyond the gateway's default cap per connection; the memory a
# stream costs is measured, not the cap.
gateway_args+=" --max-streams-per-connection 10000"
results=$work/results.jsonl

# Holds `n` streams mid-exchange and prints the server's RSS once all are open
# and the opening has settled, then "opened/failed/closed_error".
held_rss() {  # name n
  local sock=$work/$1.sock out=$work/hold.out
  "$loadgen" --target "unix:$sock" --hold "$2" --hold-phases 2 \
    --body-bytes 2048 --policy bench --duration 6 --json >"$out" 2>&1 &
  local lg=$!
  for _ in $(seq 600); do grep -q '^holding' "$out" && break; sleep 0.1; done
  sleep 2
  local rss
  rss=$(rss_kib "$pid")
  wait "$lg" || true
  local status
  status=$(tail -1 "$out" | python3 -c 'import json, sys
d = json.load(sys.stdin)
print("%d/%d/%d" % (d["opened"], d["failed"], d["closed_error"]))' 2>/dev/null ||
    echo "?/?/?")
  echo "$rss $status"
}

servers=(noop-cq gateway)
add_other_gateways "${other_gateways[@]}"

for ((r = 0; r < rounds; r++)); do
  for s in "${servers[@]}"; do
    start_server "$s"
    start_rss=$(rss_kib "$pid")
    "$loadgen" --target "unix:$work/$s.sock" "${mix_args[@]}" --concurrency 64 \
      --duration 5 --warmup 0 >/dev/null
    sleep 2
    idle=$(rss_kib "$pid")
    line="{\"server\": \"$s\", \"start\": $start_rss, \"idle\": $idle"
    for n in $streams; do
      read -r rss status < <(held_rss "$s" "$n")
      line+=", \"held_$n\": $rss, \"status_$n\": \"$status\""
      sleep 1
    done
    line+=", \"after\": $(rss_kib "$pid")}"
    stop_server
    echo "$line" | tee -a "$results"
  done
done

python3 - "$results" "$streams" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
ns = sys.argv[2].split()
def med(s, k):
    return statistics.median(r[k] for r in rows if r["server"] == s)
servers = ["noop-cq", "gateway"] + sorted({r["server"] for r in rows if r["server"].startswith("gateway-other")})
print()
print(f"{'KiB':32}" + "".join(f" {s:>14}" for s in servers))
for k in ["start", "idle"] + [f"held_{n}" for n in ns] + ["after"]:
    print(f"{'VmRSS ' + k:32}" + "".join(f" {med(s, k):14.0f}" for s in servers))
for n in ns:
    per = {s: (med(s, f"held_{n}") - med(s, "idle")) / int(n) for s in servers}
    print(f"per stream held, {n:>6} {'':15}" + "".join(f" {per[s]:14.1f}" for s in servers)
          + "   minus noop: " + " ".join(f"{per[s] - per['noop-cq']:.1f}" for s in servers[1:]) + " KiB")
for r in rows:
    print(r["server"], " ".join(f"{n}: opened/failed/closed_error {r[f'status_{n}']}" for n in ns))
PY
echo "raw results: $results" >&2
