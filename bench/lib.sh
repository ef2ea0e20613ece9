# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables set here are read by the scripts
# Shell shared by the bench scripts; sourced, never run. A script sets
# `set -euo pipefail`, sources this file, and keeps its synopsis in its
# header comment on lines that begin "#   bench/", which `usage` prints.
#
# State the functions share with the script that sources them:
#   build         the build directory (first argument of every script)
#   loadgen       $build/bench/tarsel-loadgen
#   gateway_bin   the gateway binary measured as "gateway"
#   gateway_args  its arguments, split on white space on purpose
#   other_bin     gateway-other* name -> binary (see add_other_gateways)
#   work          the run's scratch folder (sockets, logs, raw results)
#   pid           the server being measured, "" when none runs
#   sink_pid      the OTLP sink, "" when none runs
#   pids          any other background jobs to stop at exit

# The load every comparison uses: the realistic mix of MCP, A2A, REST and
# other routes, with the bench policy in every stream's metadata.
mix_args=(--mix realistic --policy bench --headers 24 --channels 4)

# Metrics on, the scrape port chosen by the system so that runs do not
# collide with another gateway on this machine.
# shellcheck disable=SC2089  # split into words on purpose, quotes and all
gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":0}}}'

pid=""
sink_pid=""
pids=()
work=""
remove_work=0
declare -A other_bin=()

usage() {
  sed -n '/^#   bench\//,/^#$/p' "$0" | sed -e '/^#$/d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

# bench_setup BUILD_DIR SCRATCH_NAME: sets build, loadgen, gateway_bin and a
# fresh scratch folder /tmp/SCRATCH_NAME.XXXXXX, and stops what is still
# running when the script exits, however it exits.
bench_setup() {
  build=$1
  loadgen=$build/bench/tarsel-loadgen
  gateway_bin=$build/src/tarsel-mcp-gateway
  work=$(mktemp -d "/tmp/$2.XXXXXX")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p
  for p in "$pid" "$sink_pid" "${pids[@]}"; do
    if [[ -n $p ]]; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  if [[ -n $work ]]; then
    if ((remove_work)); then rm -rf "$work"; else rmdir "$work" 2>/dev/null || true; fi
  fi
  return 0
}

# require_exe PATH...: stops the script unless each is an executable file.
require_exe() {
  local f
  for f in "$@"; do
    [[ -x $f ]] || { echo "missing $f (build it first)" >&2; exit 2; }
  done
}

# wait_for_file TEST PATH TENTHS: waits up to TENTHS tenths of a second for
# `[[ TEST PATH ]]` (-S for a socket, -s for a written file) to hold.
wait_for_file() {
  local i
  for ((i = 0; i < $3; i++)); do
    [[ $1 == -S && -S $2 ]] && return 0
    [[ $1 == -s && -s $2 ]] && return 0
    sleep 0.1
  done
  return 1
}

# add_other_gateways BIN...: each further gateway binary joins `servers` as
# gateway-other, gateway-other2, ... and is measured like the gateway.
add_other_gateways() {
  local i name
  for ((i = 0; i < $#; i++)); do
    name=gateway-other
    if ((i > 0)); then name+=$((i + 1)); fi
    other_bin[$name]=${*:i+1:1}
    servers+=("$name")
  done
}

# start_server NAME [WRAPPER...]: starts gateway, gateway-other*, noop-cq or
# noop-h2
# on $work/NAME.sock behind the wrapper's words (taskset, valgrind...), sets
# pid, and waits up to $start_tenths tenths of a second (default 100) for
# the socket.
start_server() {
  local name=$1 bin
  shift
  local sock=$work/$name.sock
  rm -f "$sock"
  case $name in
    gateway) bin=$gateway_bin ;;
    gateway-other*) bin=${other_bin[$name]} ;;
    noop-cq) bin=$build/bench/noop-server-cq ;;
    noop-h2) bin=$build/bench/noop-server-h2 ;;
    *) usage ;;
  esac
  if [[ $name == gateway* ]]; then
    # shellcheck disable=SC2086,SC2090  # the arguments are split on purpose
    "$@" "$bin" --socket "$sock" $gateway_args >/dev/null 2>"$work/$name.err" &
  else
    "$@" "$bin" --socket "$sock" >/dev/null 2>"$work/$name.err" &
  fi
  pid=$!
  wait_for_file -S "$sock" "${start_tenths:-100}" && return 0
  echo "$name did not start; see $work/$name.err" >&2
  exit 1
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# start_sink [WRAPPER...] [-- SINK_ARGS...]: starts bench/otlp-sink on a
# loopback port and points gateway_args at it with tracing on at ratio 1.
start_sink() {
  local wrapper=() sink_args=()
  while [[ $# -gt 0 && $1 != -- ]]; do wrapper+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  sink_args=("$@")
  require_exe "$build/bench/otlp-sink"
  "${wrapper[@]}" "$build/bench/otlp-sink" "${sink_args[@]}" \
    --port_file "$work/sink.port" >"$work/sink.out" 2>"$work/sink.err" &
  sink_pid=$!
  wait_for_file -s "$work/sink.port" 100 ||
    { echo "otlp-sink did not start; see $work/sink.err" >&2; exit 1; }
  local port
  port=$(cat "$work/sink.port")
  gateway_args='--observability-json {"Metrics":{"Prometheus":{"Port":0}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":"127.0.0.1:'$port'","Insecure":true}}}'
}

# stop_sink: stops the sink and prints its counts, one JSON line.
stop_sink() {
  kill -TERM "$sink_pid"
  wait "$sink_pid" 2>/dev/null || true
  sink_pid=""
  echo "otlp-sink received: $(tail -1 "$work/sink.out")"
}

# CPU time of process PID so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Resident memory of process PID, in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Milliseconds of CPU a fixed loop takes on each CPU, as a JSON list: on a
# shared host either CPU may run at half speed, which one changing within
# seconds.
cpu_probe() {
  local c ms=()
  for ((c = 0; c < $(nproc); c++)); do
    ms+=("$(taskset -c "$c" python3 -c 'import time
t = time.process_time()
s = 0
for i in range(1000000): s += i
print(round((time.process_time() - t) * 1000, 1))')")
  done
  local IFS=,
  echo "[${ms[*]}]"
}

# A free loopback TCP port.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
