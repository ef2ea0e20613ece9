#!/usr/bin/env bash
# Runs the attack suite against a built gateway, on loopback only: each case
# starts a fresh gateway, attacks it for a bounded time with raw HTTP/2
# frames and prints its peak resident memory, the worst "/healthz" latency
# and whether an ordinary exchange succeeded during and after the attack.
#   scripts/attacks.sh [BUILD_DIR] [h2attack.py options, e.g. --cases cheap]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
exec python3 attacks/h2attack.py --gateway "$build/src/tarsel-mcp-gateway" "$@"
