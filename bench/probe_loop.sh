#!/usr/bin/env bash
# The probe loop against a bare loop, the CPU each spends per dial, and the
# system calls each makes per dial.
#
#   bench/probe_loop.sh [N=20000] [ROUNDS=10]
#
# Starts a minimal GA entry node on loopback (bench_ga_peer), then runs N
# dials of each loop below, in ROUNDS rounds of N/ROUNDS dials that take
# turns, so a burst of load from elsewhere falls on all alike:
#   bare    the bare loop, the least a dial must do: a socket with no-delay
#           and keep-alive, a connect bounded by the 3-second limit, one
#           write of a request of the probe's size, one read of an answer
#           of the node's size, close; no log;
#   probe   the probe (-t one less than the round's dials), log to /dev/null;
#   filelog the same probe with its log written to a file.
# All run under bench_measure, which takes wall time, user + system CPU and
# peak RSS from the kernel. Prints dials per second, CPU microseconds per
# dial, and their ratios to the bare loop over all rounds, and the median
# of the rounds' ratios, which one disturbed round cannot move much. The
# goal: each probe loop takes at most 1.10 times the bare loop's time.
#
# Then the bare loop and the probe run once more, 1000 dials each, under
# `strace -c -f` (not timed: tracing slows a program down many times over),
# and the system calls per dial of the real probe are listed beside the
# bare loop's: the kernel's share of a probe, measured rather than replayed.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

N="${1:-20000}"
ROUNDS="${2:-10}"
positive_int "$N" N 200000
positive_int "$ROUNDS" ROUNDS 100
per=$((N / ROUNDS))
if ((per < 100)); then
  echo "N/ROUNDS must be at least 100 dials" >&2
  exit 2
fi
command -v strace >/dev/null || {
  echo "strace is missing (scripts/install-deps.sh test)" >&2
  exit 2
}
bench_build

# On a port where a node listens (10300 and up), below the range the kernel
# picks local ports from: as with a deployed node, the dialer can tell
# without asking that a connect cannot have landed on itself.
start_server peer "$BUILD_DIR/bench/bench_ga_peer" -port-from 10300
peer="$REPLY"
peer_pid="${peer_pids[-1]}"
# Only their lengths matter: they size the request; nothing dials them.
off=127.0.0.1:10301
l2pop=127.0.0.1:8080
bare_cmd=("$BUILD_DIR/bench/bench_bare_loop" -peer "$peer" -off "$off" -l2pop "$l2pop" -n)

run_bare() {
  "$measure" -timeout 300 -stdout "$workdir/bare.out" -- "${bare_cmd[@]}" "$1"
}
# probe_with_log DIALS LOG: the probe, its log to LOG.
probe_with_log() {
  local line
  line="$("$measure" -timeout 300 -stdout "$workdir/probe.out" -stderr "$2" -- \
    "$probe" -t "$(($1 - 1))" -on "$peer" -off "$off" -l2pop "$l2pop")"
  if ! grep -q "^    $1 successful, 0 failed\.$" "$workdir/probe.out"; then
    echo "the probe did not succeed on every dial:" >&2
    cat "$workdir/probe.out" >&2
    exit 1
  fi
  echo "$line"
}
run_probe() {
  probe_with_log "$1" /dev/null
}
run_filelog() {
  probe_with_log "$1" "$workdir/probe.log"
}

machine_info
echo "peer $peer, $ROUNDS rounds of $per dials per loop"
# Warm-up, not counted: page cache, the peer's threads, the socket tables.
run_bare 500 >/dev/null
run_probe 500 >/dev/null
run_filelog 500 >/dev/null

kinds=(bare probe filelog)
declare -A wall cpu rss last
for kind in "${kinds[@]}"; do wall[$kind]=0 cpu[$kind]=0 rss[$kind]=0; done
peer_cpu_start="$(process_cpu_us "$peer_pid")"
probe_ratios=()
filelog_ratios=()
for ((r = 1; r <= ROUNDS; r++)); do
  line="$(printf 'round %2d:' "$r")"
  for kind in "${kinds[@]}"; do
    m="$("run_$kind" "$per")"
    w="$(kv "$m" wall_us_median)"
    line+="$(printf '  %s %6.0f/s' "$kind" "$(calc %f "$per * 1000000 / $w")")"
    wall[$kind]=$((wall[$kind] + w))
    cpu[$kind]=$((cpu[$kind] + $(kv "$m" user_us) + $(kv "$m" sys_us)))
    rss[$kind]=$(($(kv "$m" maxrss_kb) > rss[$kind] ? $(kv "$m" maxrss_kb) : rss[$kind]))
    last[$kind]="$w"
  done
  probe_ratios+=("$(calc %.3f "${last[probe]} / ${last[bare]}")")
  filelog_ratios+=("$(calc %.3f "${last[filelog]} / ${last[bare]}")")
  echo "$line  time/bare ${probe_ratios[-1]} ${filelog_ratios[-1]}"
done
peer_cpu=$(($(process_cpu_us "$peer_pid") - peer_cpu_start))
total=$((per * ROUNDS))
median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
echo "== dials per second ($total dials each) =="
for kind in "${kinds[@]}"; do
  printf '%-8s %10.0f dials/s   peak RSS %5d KiB\n' "$kind" \
    "$(calc %f "$total * 1000000 / ${wall[$kind]}")" "${rss[$kind]}"
done
echo "time per dial against the bare loop's (goal: at most 1.10):"
printf '  probe/bare:    %.3f   (median of the rounds %s)\n' \
  "$(calc %f "${wall[probe]} / ${wall[bare]}")" "$(median "${probe_ratios[@]}")"
printf '  filelog/bare:  %.3f   (median of the rounds %s)\n' \
  "$(calc %f "${wall[filelog]} / ${wall[bare]}")" "$(median "${filelog_ratios[@]}")"
echo
echo "== CPU per dial, user + system =="
for kind in "${kinds[@]}"; do
  printf '%-8s %8.1f us\n' "$kind" "$(calc %f "${cpu[$kind]} / $total")"
done
printf 'ratio probe/bare:    %.3f\n' "$(calc %f "${cpu[probe]} / ${cpu[bare]}")"
printf 'ratio filelog/bare:  %.3f\n' "$(calc %f "${cpu[filelog]} / ${cpu[bare]}")"
printf 'peer, per connection served: %.1f us\n' "$(calc %f "$peer_cpu / (3 * $total)")"

# calls_per_dial FILE DIALS: "name count" per system call from strace -c
# output, the count divided by DIALS.
calls_per_dial() {
  awk -v dials="$2" '
    $1 ~ /^-+$/ { table = !table; next }
    table && NF >= 5 && $NF != "total" { printf "%s %.2f\n", $NF, $4 / dials }' "$1" | sort
}
traced=1000
strace -c -f -o "$workdir/bare.strace" "${bare_cmd[@]}" "$traced" >/dev/null
strace -c -f -o "$workdir/probe.strace" \
  "$probe" -t $((traced - 1)) -on "$peer" -off "$off" -l2pop "$l2pop" >/dev/null 2>&1
calls_per_dial "$workdir/bare.strace" "$traced" >"$workdir/bare.calls"
calls_per_dial "$workdir/probe.strace" "$traced" >"$workdir/probe.calls"
echo
echo "== system calls per dial (strace -c -f, $traced dials each) =="
echo "(calls made less than once per 100 dials, start-up's mostly, count in the total only)"
printf '%-16s %8s %8s\n' call bare probe
join -a1 -a2 -e 0 -o 0,1.2,2.2 "$workdir/bare.calls" "$workdir/probe.calls" |
  awk '$2 + $3 >= 0.01 { printf "%-16s %8.2f %8.2f\n", $1, $2, $3 }
    { b += $2; p += $3 } END { printf "%-16s %8.2f %8.2f\n", "total", b, p }'
