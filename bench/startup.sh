#!/usr/bin/env bash
# Start-up: the probe with no probe to run (-t -1: parse, echo line, empty
# report, exit) against programs that only exit, in C (libc alone) and in
# C++ (libstdc++ loaded and set up, as in the probe).
#
#   bench/startup.sh [RUNS=300]
#
# Each program runs RUNS times under bench_measure, in two interleaved
# halves so that a change in the machine's load hits all three alike.
# Prints the median wall time and the peak RSS of each, and the ratios.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

RUNS="${1:-300}"
positive_int "$RUNS" RUNS 10000
bench_build

half=$(((RUNS + 1) / 2))
declare -A wall rss
names=(c cxx probe)
run() {
  case "$1" in
    c) "$measure" -n "$half" -- "$BUILD_DIR/bench/bench_trivial_exit" ;;
    cxx) "$measure" -n "$half" -- "$BUILD_DIR/bench/bench_trivial_exit_cxx" ;;
    probe) "$measure" -n "$half" -- "$probe" -t -1 ;;
  esac
}

machine_info
echo "runs per program: $((2 * half))"
for name in "${names[@]}"; do run "$name" >/dev/null; done  # warm-up: page cache
for _ in 1 2; do
  for name in "${names[@]}"; do
    line="$(run "$name")"
    # The median of the two halves' medians; the larger peak.
    wall[$name]="${wall[$name]:-} $(kv "$line" wall_us_median)"
    rss[$name]=$(($(kv "$line" maxrss_kb) > ${rss[$name]:-0} ? $(kv "$line" maxrss_kb) : ${rss[$name]:-0}))
  done
done

median() { calc %f "($1 + $2) / 2"; }
echo
echo "== start-up: median wall time and peak RSS =="
for name in "${names[@]}"; do
  read -r a b <<<"${wall[$name]}"
  wall[$name]="$(median "$a" "$b")"
done
printf 'trivial C      %7.0f us  %6d KiB\n' "${wall[c]}" "${rss[c]}"
printf 'trivial C++    %7.0f us  %6d KiB\n' "${wall[cxx]}" "${rss[cxx]}"
printf 'probe -t -1    %7.0f us  %6d KiB\n' "${wall[probe]}" "${rss[probe]}"
printf 'ratio probe/trivial C:   time %.2f  RSS %.2f\n' \
  "$(calc %f "${wall[probe]} / ${wall[c]}")" "$(calc %f "${rss[probe]} / ${rss[c]}")"
printf 'ratio probe/trivial C++: time %.2f  RSS %.2f\n' \
  "$(calc %f "${wall[probe]} / ${wall[cxx]}")" "$(calc %f "${rss[probe]} / ${rss[cxx]}")"
printf 'ratio trivial C++/C:     time %.2f  RSS %.2f\n' \
  "$(calc %f "${wall[cxx]} / ${wall[c]}")" "$(calc %f "${rss[cxx]} / ${rss[c]}")"
