#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy, with tests/.clang-tidy for the
# tests) over every translation unit of src/, telemetry/, base/, fuzz/, bench/
# and tests/ in one pass, then prints the findings per check. The exit status
# is 1 when there is any finding or clang-tidy could not parse a file.
#
#   scripts/tidy.sh                 configures build-tidy (compile commands,
#                                   tests and benchmarks on) and uses it
#   scripts/tidy.sh build           uses a Ninja build folder already
#                                   configured with compile commands
#   scripts/tidy.sh build core/     only files whose path matches a regex
#
# Not part of scripts/test.sh: one pass takes tens of minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

dir=${1:-}
filter=${2:-}
if [ -z "$dir" ]; then
  dir=build-tidy
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARSEL_SANITIZE=OFF -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_BENCH=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${launcher[@]}" >/dev/null
fi
if [ ! -f "$dir/compile_commands.json" ]; then
  echo "$dir has no compile_commands.json; configure it with" \
    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON or give no folder" >&2
  exit 2
fi

# The sources include the generated protobuf headers; build only those.
mapfile -t generated < <(ninja -C "$dir" -t targets all |
  sed -n 's/^\([^:]*\.pb\.h\): .*/\1/p')
if [ ${#generated[@]} -gt 0 ]; then
  nice -n 10 ninja -C "$dir" -j "$jobs" "${generated[@]}" >/dev/null
fi

# Anchored at the checkout so that the generated sources under the build
# folder (build/telemetry/gen/...) stay out; run-clang-tidy takes a Python
# regex.
files="^$root/(?=(src|telemetry|base|fuzz|bench|tests)/).*${filter}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$(date +%s)
# g++'s -Wno-restrict in the compile commands is unknown to clang.
status=0
nice -n 10 run-clang-tidy -p "$dir" -j "$jobs" -quiet \
  -extra-arg=-Wno-unknown-warning-option "$files" >"$log" 2>/dev/null ||
  status=$?
secs=$(($(date +%s) - start))

# A header's finding is reported once per file that includes it.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$' |
  sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo
  echo "findings per check:"
  sed -E 's/.*\[([^]]+)\]$/\1/' <<<"$findings" | sort | uniq -c | sort -rn
fi
count=$(grep -c . <<<"$findings" || true)
echo "tidy: $count finding(s) in ${secs}s"
if [ "$count" -gt 0 ] || [ "$status" -ne 0 ]; then
  [ "$status" -ne 0 ] && echo "run-clang-tidy exited with $status" >&2
  exit 1
fi
