#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a set time over its
# committed seeds, then prints the executions per target.
#
#   scripts/fuzz.sh                 10 s per target
#   scripts/fuzz.sh --long          5 min per target
#   scripts/fuzz.sh --time 60 stream_fuzz event_stream_fuzz
#   scripts/fuzz.sh --smoke         each seed once, no mutation
#
# New inputs go to build-fuzz/corpus/<target> (the committed seeds under
# fuzz/corpus stay as they are); crashes, leaks and time-outs go to
# build-fuzz/artifacts/<target>. The exit status is 1 when any target found
# something.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=10
smoke=0
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) secs=300 ;;
    --time) secs="$2"; shift ;;
    --smoke) smoke=1 ;;
    --no-build) nobuild=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
all=(json_decoder_fuzz mcp_body_fuzz expected_headers_fuzz
  observability_config_fuzz hop_fuzz route_selector_fuzz event_stream_fuzz
  observation_fuzz stream_fuzz)
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

if [ -z "${nobuild:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" \
    -DTARSEL_FUZZ=ON -DTARSEL_SANITIZE=OFF -DTARSEL_BUILD_TESTS=OFF \
    -DTARSEL_BUILD_BENCH=OFF >/dev/null
  nice -n 10 cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
fi

dict_for() {
  case "$1" in
    event_stream_fuzz|observation_fuzz|stream_fuzz) echo fuzz/stream.dict ;;
    hop_fuzz|route_selector_fuzz) echo "" ;;
    *) echo fuzz/json.dict ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
summary=()
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  art=build-fuzz/artifacts/$t/
  mkdir -p "$work" "$art"
  dict=$(dict_for "$t")
  args=(-artifact_prefix="$art" -print_final_stats=1 -timeout=10
    -rss_limit_mb=2048 -max_len=65536)
  [ -n "$dict" ] && args+=(-dict="$dict")
  if [ "$smoke" = 1 ]; then
    args+=(-runs=0)
  else
    args+=(-max_total_time="$secs")
  fi
  log=build-fuzz/$t.log
  status=ok
  if ! nice -n 10 "build-fuzz/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    status=FOUND
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  summary+=("$(printf '%-28s %12s %10s %8s  %s' "$t" "${execs:-?}" \
    "${rate:-?}" "${cov:-?}" "$status")")
  [ "$status" = ok ] || echo "$t: see $log and $art" >&2
done
printf '%-28s %12s %10s %8s  %s\n' target executions exec/s edges result
printf '%s\n' "${summary[@]}"
exit "$failed"
