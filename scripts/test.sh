#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build, and one under AddressSanitizer + UndefinedBehaviorSanitizer.
# Ends with the fuzz targets run for a bounded time under the sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
# The probe under valgrind memcheck: no error, no leak, no descriptor left open.
scripts/valgrind-short.sh build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSPEEDUP_SANITIZE=ON -DSPEEDUP_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$(nproc)" --timeout 300)

scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSPEEDUP_FUZZ=ON -DSPEEDUP_SANITIZE=ON -DSPEEDUP_BENCH=OFF
scripts/fuzz.sh build-fuzz
