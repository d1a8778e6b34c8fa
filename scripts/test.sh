#!/usr/bin/env bash
# Installs what is missing (the test set), checks the sources' formatting
# and the shell scripts (scripts/lint.sh), then builds and runs the whole
# test suite twice from the presets of CMakePresets.json: the normal build
# (default), followed by the probe under valgrind memcheck, and a build
# under AddressSanitizer + UndefinedBehaviorSanitizer (asan). Then the fuzz
# targets run for a bounded time under the sanitizers (fuzz), and the two
# Debian packages are built from a clean copy and checked
# (scripts/package-check.sh). Ends with a one-line summary, which only a
# run where everything passed reaches.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
start_s=$SECONDS
scripts/install-deps.sh test
scripts/lint.sh

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# read_count LOG SED_SCRIPT WHAT: the number SED_SCRIPT prints from LOG;
# fails when there is none, so that the summary never shows a guess.
read_count() {
  local n
  n="$(sed -n "$2" "$1" | tail -n 1)"
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then
    echo "test.sh: cannot read the $3 from $1" >&2
    exit 1
  fi
  echo "$n"
}
tests_run='s/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p'

scripts/build.sh default
ctest --preset default -j "$(nproc)" | tee "$logs/default.log"
normal_tests="$(read_count "$logs/default.log" "$tests_run" "number of tests")"
# The probe under valgrind memcheck: no error, no leak, no descriptor left open.
scripts/valgrind-short.sh build | tee "$logs/valgrind.log"
valgrind_runs="$(read_count "$logs/valgrind.log" \
  's/^valgrind-short: 0 of \([0-9]*\) runs failed.*/\1/p' "number of valgrind runs")"

scripts/build.sh asan
ctest --preset asan -j "$(nproc)" | tee "$logs/asan.log"
asan_tests="$(read_count "$logs/asan.log" "$tests_run" "number of tests")"

# The same sanitizer options as the asan test preset.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/build.sh fuzz
scripts/fuzz.sh build-fuzz | tee "$logs/fuzz.log"
fuzz_targets="$(grep -c '^fuzz.sh: .* for [0-9]*s$' "$logs/fuzz.log" || true)"

scripts/package-check.sh

targets_word=targets
[ "$fuzz_targets" -ne 1 ] || targets_word=target
echo "test.sh: lint clean, normal build $normal_tests/$normal_tests tests," \
  "valgrind $valgrind_runs/$valgrind_runs runs, asan build $asan_tests/$asan_tests tests," \
  "fuzz $fuzz_targets $targets_word, package check ok, in $((SECONDS - start_s))s"
