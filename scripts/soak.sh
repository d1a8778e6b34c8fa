#!/usr/bin/env bash
# soak.sh [PROBES] [BUILD_DIR]: one probe process making PROBES probes
# (default 20000) with -ioCopy through a local relay node, serving as entry
# and exit, to a local HTTP target; all on loopback. The probe's open
# descriptors and resident memory are sampled every second and the run ends
# with a verdict on whether both stayed flat.
#
# The rule:
#   descriptors: no sample exceeds the lowest by more than 1 (the one probe
#     connection that may be open at the moment of a sample);
#   memory: the baseline is the first sample taken once WARMUP probes (1000,
#     or a tenth of a shorter run) are done, when the pools, the logger and
#     the C library have made their one-off allocations. From there to the
#     last sample VmRSS may grow by at most 16 bytes per further probe (the
#     cost list keeps 8 bytes a probe and may hold twice that while its
#     storage grows) plus 1 MiB for the allocator.
#
# Exit status: 0 flat, 1 not flat or the run went wrong, 2 bad arguments.
# Needs a built tree (scripts/build.sh BUILD_DIR) and python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

probes="${1:-20000}"
build="${2:-build}"
if ! [[ "$probes" =~ ^[0-9]+$ ]] || [ "$probes" -lt 1 ]; then
  echo "usage: soak.sh [PROBES>=1] [BUILD_DIR]" >&2
  exit 2
fi

probe_pid=""
# shellcheck source=scripts/lib/peers.sh
source "$root/scripts/lib/peers.sh"
find_binaries soak.sh "$build"
# shellcheck disable=SC2317  # cleanup() of peers.sh calls it on the way out
cleanup_more() {
  if [ -n "$probe_pid" ]; then
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
  fi
}
init_peers

new_handshake_key
start_http_target --size 512
start_node node "$node_bin"

warmup=1000
[ "$probes" -ge $((warmup * 10)) ] || warmup=$((probes / 10))
# Generous: loopback probes take a few milliseconds each.
limit_s=$((60 + probes / 50))

echo "soak: $probes probes with -ioCopy via $node_addr to $http_addr; warm-up $warmup probes"
"$probe_bin" -on "$node_addr" -off "$node_addr" -l2pop "$http_addr" -t $((probes - 1)) -ioCopy \
  >"$workdir/probe.out" 2>"$workdir/probe.err" &
probe_pid=$!
start_s=$SECONDS

# Probes done so far: each ends with its cost line or its failure line.
probes_done() {
  grep -c -e '^time=[^ ]* level=info msg="tcp .*, cost:' \
    -e '^time=[^ ]* level=error msg="DialTcpWithOnePath failed: ' "$workdir/probe.err" || true
}

samples="$workdir/samples"
: >"$samples"
printf '%6s %8s %5s %10s\n' "sec" "probes" "fds" "rss_kib"
while kill -0 "$probe_pid" 2>/dev/null; do
  if ((SECONDS - start_s > limit_s)); then
    echo "soak.sh: the probe is still running after ${limit_s}s; stopping it" >&2
    exit 1
  fi
  # A process that has just ended has no VmRSS any more: no sample then.
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$probe_pid/status" 2>/dev/null || true)"
  fds="$( (ls "/proc/$probe_pid/fd" 2>/dev/null || true) | wc -l)"
  done_now="$(probes_done)"
  if [ -n "$rss" ] && [ "$fds" -gt 0 ]; then
    printf '%6d %8d %5d %10d\n' $((SECONDS - start_s)) "$done_now" "$fds" "$rss" | tee -a "$samples"
  fi
  sleep 1
done
status=0
wait "$probe_pid" || status=$?
probe_pid=""
elapsed=$((SECONDS - start_s))

echo
echo "probe exit status $status after ${elapsed}s; its report:"
cat "$workdir/probe.out"
echo "log lines by level:"
sed -n 's/^time=[^ ]* level=\([a-z]*\) .*/\1/p' "$workdir/probe.err" | sort | uniq -c

verdict=0
[ "$status" -eq 0 ] || verdict=1
if ! grep -q "    $probes probes sent." "$workdir/probe.out"; then
  echo "FAIL: the report does not show $probes probes"
  verdict=1
fi
if [ "$(wc -l <"$samples")" -lt 3 ]; then
  echo "FAIL: fewer than 3 samples; run more probes to judge"
  exit 1
fi

awk -v warmup="$warmup" '
  { sec[NR] = $1; n[NR] = $2; fd[NR] = $3; rss[NR] = $4 }
  END {
    lo = fd[1]; hi = fd[1]
    for (i = 2; i <= NR; i++) { if (fd[i] < lo) lo = fd[i]; if (fd[i] > hi) hi = fd[i] }
    base = 0
    for (i = 1; i <= NR; i++) if (n[i] >= warmup) { base = i; break }
    ok = 1
    printf "descriptors: lowest %d, highest %d (allowed spread 1)", lo, hi
    if (hi - lo > 1) { ok = 0; print " -> NOT FLAT" } else print " -> flat"
    if (base == 0 || base == NR) {
      print "memory: no sample after the warm-up and before the end; cannot judge"
      exit 1
    }
    growth = rss[NR] - rss[base]
    allowed = (16 * (n[NR] - n[base])) / 1024 + 1024
    printf "memory: %d KiB at %d probes, %d KiB at %d probes: growth %d KiB, allowed %.0f KiB", \
      rss[base], n[base], rss[NR], n[NR], growth, allowed
    if (growth > allowed) { ok = 0; print " -> NOT FLAT" } else print " -> flat"
    exit ok ? 0 : 1
  }' "$samples" || verdict=1

if [ "$verdict" -eq 0 ]; then
  echo "VERDICT: flat"
else
  echo "VERDICT: NOT flat, or the run failed"
fi
exit "$verdict"
