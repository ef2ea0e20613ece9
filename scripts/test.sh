#!/usr/bin/env bash
# Installs the dependencies, checks the formatting of every tracked C++
# file, builds everything (Release) and runs the whole test suite, then the
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer (skip
# that with TARSEL_SANITIZE_TESTS=0).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# Formatting drift fails the run; `clang-format -i FILE` fixes it.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

# Every setting is given, so that a build folder configured otherwise before
# (tests or benchmarks off) is brought back to the full build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
  -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_BENCH=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300)

if [ "${TARSEL_SANITIZE_TESTS:-1}" = "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTARSEL_SANITIZE=ON -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600)
fi
