#!/usr/bin/env bash
# Installs the dependencies, builds the gateway (Release) and runs it with
# its defaults (ext_proc on :21101). Extra arguments go to the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Its own build folder, so that the test command's build keeps its tests.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
  -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_BENCH=OFF
cmake --build build-run --target tarsel-mcp-gateway
exec ./build-run/src/tarsel-mcp-gateway "$@"
