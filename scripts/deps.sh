#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway, its tests and benchmarks need.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root (apt-get install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  grpc-proto libre2-dev rapidjson-dev libboost-dev libssl-dev zlib1g-dev \
  libgtest-dev libgmock-dev libbenchmark-dev prometheus libyaml-dev \
  clang libclang-rt-14-dev clang-format >/dev/null

# --- The nghttp2 transport (src/core/h2) builds on Debian's libnghttp2;
# its tests drive it with nghttp2's own client (nghttp).
apt-get install -y -qq --no-install-recommends libnghttp2-dev nghttp2-client \
  >/dev/null

# --- The attack suite (attacks/h2attack.py, scripts/attacks.sh): the Python
# standard library only.
apt-get install -y -qq --no-install-recommends python3 >/dev/null

# --- Node clients the test suite drives against the real binary ------------
# grpc-js (tests/js, pinned by its package-lock.json) sends its cancel unlike
# gRPC C++; the cancellation tests run both. Node and npm come from Debian
# when the machine has no node of its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
(cd "$(dirname "$0")/../tests/js" &&
  npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)

# --- OpenTelemetry semantic-conventions names for the MCP conventions' tests
# (npm package pinned in tests/semconv_js/package-lock.json).
(cd "$(dirname "$0")/../tests/semconv_js" &&
  npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)

# --- The arm64 cross headers for scripts/aarch64_check.sh (a syntax-only
# compile of every source for 64-bit ARM, run by the test suite).
apt-get install -y -qq --no-install-recommends \
  libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross >/dev/null
