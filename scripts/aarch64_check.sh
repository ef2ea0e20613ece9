#!/usr/bin/env bash
# Compiles every C++ source of the gateway, the telemetry layer and base/ for
# 64-bit ARM (syntax and semantics, no code generation), so that x86-only
# intrinsics and assembly cannot slip in unguarded. Needs clang and Debian's
# arm64 cross headers (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross,
# installed by scripts/deps.sh) and a configured BUILD_DIR for the generated
# protobuf headers.
#
#   scripts/aarch64_check.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/aarch64_check.sh BUILD_DIR}
sysroot=/usr/aarch64-linux-gnu
if [[ ! -d $sysroot/include/c++/12 ]]; then
  echo "missing the arm64 cross headers (scripts/deps.sh installs them)" >&2
  exit 2
fi
flags=(--target=aarch64-linux-gnu -std=c++20 -fsyntax-only
  -isystem "$sysroot/include" -isystem "$sysroot/include/c++/12"
  -isystem "$sysroot/include/c++/12/aarch64-linux-gnu"
  -Isrc -Itelemetry/include -Itelemetry/src -Ibase/include
  -I"$build/telemetry/gen" -I"$build/proto/gen" -idirafter /usr/include)
failed=0
while IFS= read -r -d '' f; do
  if ! out=$(clang++ "${flags[@]}" "$f" 2>&1) || [[ -n $out ]]; then
    echo "== $f"
    echo "$out"
    failed=$((failed + 1))
  fi
done < <(git ls-files -z 'src/*.cc' 'telemetry/src/*.cc' 'base/*.cc')
if ((failed)); then
  echo "$failed files do not compile for aarch64" >&2
  exit 1
fi
echo "every source compiles for aarch64"
