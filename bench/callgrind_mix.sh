#!/usr/bin/env bash
# Instructions per exchange of the gateway and of the completion-queue no-op
# server under the realistic mix, counted by callgrind. Unlike CPU time, the
# counts do not depend on what else runs on the machine, so they compare
# builds and servers on a busy machine too.
#
#   bench/callgrind_mix.sh BUILD_DIR [--duration 10] [--servers "noop-cq gateway"]
#                          [--gateway-bin PATH] [--gateway-args "..."]
#
# Counting starts after a warm-up run and covers the measured run only; the
# per-function profiles stay in the printed folder (callgrind_annotate).
# Few streams at once, so that the exchanges still open when counting stops
# (counted in instructions, not in exchanges) weigh little.
set -euo pipefail

usage() {
  sed -n '6,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
build=$1
shift
duration=10
servers="noop-cq gateway"
gateway_bin=$build/src/tarsel-mcp-gateway
gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":0}}}'
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2 ;;
    --servers) servers=$2 ;;
    --gateway-bin) gateway_bin=$2 ;;
    --gateway-args) gateway_args=$2 ;;
    *) usage ;;
  esac
  shift 2
done

loadgen=$build/bench/tarsel-loadgen
work=$(mktemp -d /tmp/callgrind-mix.XXXXXX)
pid=""
trap '[[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
mix_args=(--mix realistic --policy bench --headers 24 --channels 4 --concurrency 4)

for s in $servers; do
  sock=$work/$s.sock
  out=$work/$s.callgrind
  case $s in
    gateway)
      # shellcheck disable=SC2086  # the arguments are split on purpose
      valgrind --tool=callgrind --callgrind-out-file="$out" \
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
  "$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration 2 --warmup 0 >/dev/null
  callgrind_control -z "$pid" >/dev/null
  json=$("$loadgen" --target "unix:$sock" "${mix_args[@]}" --duration "$duration" \
    --warmup 0 --json | tail -1)
  callgrind_control -d "$pid" >/dev/null
  sleep 1
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  # The dump taken after the measured run is the highest-numbered part.
  part=$(ls "$out".* 2>/dev/null | sort -t. -k3 -n | tail -1)
  ir=$(grep -m1 '^summary:' "$part" | awk '{print $2}')
  python3 - "$s" "$json" "$ir" "$part" <<'PY'
import json, sys
s, out, ir, part = sys.argv[1:]
d = json.loads(out)
n = d["exchanges"] + d["errors"]
print(json.dumps({"server": s, "exchanges": d["exchanges"], "errors": d["errors"],
                  "instructions": int(ir), "instructions_per_exchange": int(ir) / max(n, 1),
                  "profile": part}))
PY
done
