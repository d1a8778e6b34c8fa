#!/usr/bin/env bash
# The probe loop against a bare loop, and the CPU each spends per dial.
#
#   bench/probe_loop.sh [N=20000] [ROUNDS=2]
#
# Starts a minimal GA entry node on loopback (bench_ga_peer), then, ROUNDS
# times in turn: the bare loop (connect, write a request of the probe's
# size, read an answer of the node's size, close) N times, and the probe
# with -t N-1 (N probes, log to /dev/null). Both run under bench_measure,
# which takes wall time, user + system CPU and peak RSS from the kernel.
# Prints dials per second, CPU microseconds per dial, and their ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

N="${1:-20000}"
ROUNDS="${2:-2}"
positive_int "$N" N 200000
positive_int "$ROUNDS" ROUNDS 10
bench_build

start_addr_server peer "$BUILD_DIR/bench/bench_ga_peer"
peer="$REPLY"
# Only their lengths matter: they size the request; nothing dials them.
off=127.0.0.1:10301
l2pop=127.0.0.1:8080

run_bare() {
  "$measure" -timeout 300 -stdout "$tmp/bare.out" -- \
    "$BUILD_DIR/bench/bench_bare_loop" -peer "$peer" -off "$off" -l2pop "$l2pop" -n "$1"
}
run_probe() {
  local line
  line="$("$measure" -timeout 300 -stdout "$tmp/probe.out" -- \
    "$probe" -t "$(($1 - 1))" -on "$peer" -off "$off" -l2pop "$l2pop")"
  if ! grep -q "^    $1 successful, 0 failed\.$" "$tmp/probe.out"; then
    echo "the probe did not succeed on every dial:" >&2
    cat "$tmp/probe.out" >&2
    exit 1
  fi
  echo "$line"
}

machine_info
echo "peer $peer, N=$N, rounds=$ROUNDS"
# Warm-up, not counted: page cache, the peer's threads, the socket tables.
run_bare 500 >/dev/null
run_probe 500 >/dev/null

peer_cpu_start="$(process_cpu_us "${server_pids[0]}")"
bare_wall=0 bare_cpu=0 bare_rss=0 probe_wall=0 probe_cpu=0 probe_rss=0
for ((r = 1; r <= ROUNDS; r++)); do
  b="$(run_bare "$N")"
  p="$(run_probe "$N")"
  bw="$(kv "$b" wall_us_median)" pw="$(kv "$p" wall_us_median)"
  printf 'round %d: bare %8.0f/s  probe %8.0f/s  (%s)\n' "$r" \
    "$(calc %f "$N * 1000000 / $bw")" "$(calc %f "$N * 1000000 / $pw")" \
    "$(calc %.3f "$bw / $pw")"
  bare_wall=$((bare_wall + bw))
  probe_wall=$((probe_wall + pw))
  bare_cpu=$((bare_cpu + $(kv "$b" user_us) + $(kv "$b" sys_us)))
  probe_cpu=$((probe_cpu + $(kv "$p" user_us) + $(kv "$p" sys_us)))
  bare_rss=$(($(kv "$b" maxrss_kb) > bare_rss ? $(kv "$b" maxrss_kb) : bare_rss))
  probe_rss=$(($(kv "$p" maxrss_kb) > probe_rss ? $(kv "$p" maxrss_kb) : probe_rss))
done
peer_cpu=$(($(process_cpu_us "${server_pids[0]}") - peer_cpu_start))
total=$((N * ROUNDS))

echo
echo "== probe loop vs bare loop ($total dials each) =="
printf 'bare loop   %10.0f dials/s\n' "$(calc %f "$total * 1000000 / $bare_wall")"
printf 'probe       %10.0f dials/s\n' "$(calc %f "$total * 1000000 / $probe_wall")"
printf 'ratio probe/bare (rate): %.3f   (goal: at least 0.8)\n' \
  "$(calc %f "$bare_wall / $probe_wall")"
printf 'peak RSS: probe %d KiB, bare loop %d KiB\n' "$probe_rss" "$bare_rss"
echo
echo "== CPU per dial (user + system) =="
printf 'bare loop   %8.1f us\n' "$(calc %f "$bare_cpu / $total")"
printf 'probe       %8.1f us\n' "$(calc %f "$probe_cpu / $total")"
printf 'ratio probe/bare (CPU): %.3f\n' "$(calc %f "$probe_cpu / $bare_cpu")"
printf 'peer (both loops, per connection): %.1f us\n' "$(calc %f "$peer_cpu / (2 * $total)")"
