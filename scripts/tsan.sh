#!/usr/bin/env bash
# Builds the whole test suite with ThreadSanitizer and runs it. Not part of
# scripts/test.sh: it is a third full build, and the Debian gRPC, protobuf
# and abseil libraries are not instrumented, so a report whose every frame
# lies in them is noise (scripts/tsan.supp lists those). The same blindness
# reaches our own code: memory handed from thread to thread through a gRPC
# completion queue, or guarded by an absl::Mutex, is reported although it is
# ordered. Such reports are read, not suppressed; shared state of our own
# sits under std::mutex, which TSan sees.
#
#   scripts/tsan.sh                 every test
#   scripts/tsan.sh -R Telemetry    tests matching a ctest regex
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# clang: g++ 12's ThreadSanitizer build of protobuf's inline map code
# crashes on the first insert into a google.protobuf.Struct against the
# system libprotobuf; clang's does not.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARSEL_TSAN=ON -DTARSEL_SANITIZE=OFF -DTARSEL_BUILD_TESTS=ON \
  -DTARSEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
nice -n 10 cmake --build build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
cd build-tsan
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@"
