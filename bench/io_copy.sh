#!/usr/bin/env bash
# The probe's -ioCopy exchange with a large answer, and with an answer that
# never ends, against a plain reader of the same answer through the same
# path.
#
#   bench/io_copy.sh [SIZE_MIB=64] [ROUNDS=2]
#
# Path: probe -> speedup_node -> speedup_node -> the HTTP target
# (scripts/lib/http_target.py), all on loopback; the target answers every
# request with SIZE_MIB MiB and closes.
# ROUNDS times in turn: the probe (-t 0 -ioCopy, one dial and one answer),
# bench_plain_reader -keep (holds the answer in one growing string) and
# bench_plain_reader (reads into a fixed buffer, keeps the count). The
# probe's throughput comes from its "response time:%v, len:%v,
# transRate:%v" log line (transRate in bytes per millisecond); peak RSS of
# each from bench_measure.
#
# Then once each against a target whose answer never ends: the probe, which
# keeps the first 16 MiB and reads on until its 10-second deadline, and
# bench_plain_reader -seconds 10, which discards everything. The probe logs
# no rate for an exchange its deadline ends, so its rate is what the target
# sent it (the target's "sent=" line) over those 10 seconds.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

SIZE_MIB="${1:-64}"
ROUNDS="${2:-2}"
positive_int "$SIZE_MIB" SIZE_MIB 1024
positive_int "$ROUNDS" ROUNDS 10
bench_build

start_http_target --size $((SIZE_MIB * 1048576))
target="$http_addr"
start_node on "$node"
on="$node_addr"
start_node off "$node"
off="$node_addr"
path=(-on "$on" -off "$off" -l2pop "$target")

run_probe() {
  local line transfer
  line="$("$measure" -timeout 120 -stdout "$workdir/probe.out" -stderr "$workdir/probe.err" -- \
    "$probe" -t 0 -ioCopy "${path[@]}")"
  # The answer itself follows on the next log line; keep only the figures.
  transfer="$(grep -a -m1 -o 'response time:[-0-9]*, len:[0-9]*, transRate:[-+.e0-9]*' \
    "$workdir/probe.err" || true)"
  if [ -z "$transfer" ]; then
    echo "the probe logged no transfer; its log:" >&2
    cut -c1-300 "$workdir/probe.err" >&2
    exit 1
  fi
  rm -f "$workdir/probe.err"
  echo "$line $transfer"
}
run_reader() {
  local line
  line="$("$measure" -timeout 120 -stdout "$workdir/reader.out" -- \
    "$BUILD_DIR/bench/bench_plain_reader" "${path[@]}" "$@")"
  echo "$line $(cat "$workdir/reader.out")"
}

machine_info
echo "path: probe -> node $on -> node $off -> target $target; answer $SIZE_MIB MiB + head"
run_reader >/dev/null  # warm-up: node threads, page cache

declare -A rate rss
for ((r = 1; r <= ROUNDS; r++)); do
  p="$(run_probe)"
  k="$(run_reader -keep)"
  d="$(run_reader)"
  bytes="$(sed -nE 's/.*len:([0-9]+).*/\1/p' <<<"$p")"
  trans="$(sed -nE 's/.*transRate:([-+.e0-9]+).*/\1/p' <<<"$p")"
  if [ "$bytes" != "$(kv "$k" bytes)" ]; then
    echo "probe and reader saw different answers: $bytes vs $(kv "$k" bytes) bytes" >&2
    exit 1
  fi
  # transRate is bytes per millisecond.
  rate[probe]="${rate[probe]:-} $(calc %.1f "$trans * 1000 / 1048576")"
  rate[keep]="${rate[keep]:-} $(kv "$k" mib_per_s)"
  rate[discard]="${rate[discard]:-} $(kv "$d" mib_per_s)"
  rss[probe]="${rss[probe]:-} $(kv "$p" maxrss_kb)"
  rss[keep]="${rss[keep]:-} $(kv "$k" maxrss_kb)"
  rss[discard]="${rss[discard]:-} $(kv "$d" maxrss_kb)"
  printf 'round %d: %d bytes; MiB/s probe %s, reader -keep %s, reader %s\n' "$r" "$bytes" \
    "$(calc %.0f "$trans * 1000 / 1048576")" "$(kv "$k" mib_per_s)" "$(kv "$d" mib_per_s)"
done

# mean VALUES...: the mean of the values.
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%f", s / NF }' <<<"$1"; }
for name in probe keep discard; do
  rate[$name]="$(mean "${rate[$name]}")"
  rss[$name]="$(mean "${rss[$name]}")"
done
answer_kib=$((SIZE_MIB * 1024))

echo
echo "== -ioCopy of a $SIZE_MIB MiB answer (mean of $ROUNDS rounds) =="
printf '                    MiB/s   peak RSS MiB   RSS / answer\n'
for name in probe keep discard; do
  case "$name" in
    probe) label="probe -ioCopy" ;;
    keep) label="reader -keep" ;;
    discard) label="reader" ;;
  esac
  printf '%-16s %8.0f   %12.1f   %12.2f\n' "$label" "${rate[$name]}" \
    "$(calc %f "${rss[$name]} / 1024")" "$(calc %f "${rss[$name]} / $answer_kib")"
done
printf 'ratio probe/reader -keep: throughput %.2f, peak RSS %.2f\n' \
  "$(calc %f "${rate[probe]} / ${rate[keep]}")" "$(calc %f "${rss[probe]} / ${rss[keep]}")"
printf 'ratio probe/reader:       throughput %.2f, peak RSS %.2f\n' \
  "$(calc %f "${rate[probe]} / ${rate[discard]}")" "$(calc %f "${rss[probe]} / ${rss[discard]}")"

endless_s=10
start_server endless python3 "$root/scripts/lib/http_target.py" --endless
endless="$REPLY"
endless_path=(-on "$on" -off "$off" -l2pop "$endless")
reader_line="$("$measure" -timeout 60 -stdout "$workdir/endless-reader.out" -- \
  "$BUILD_DIR/bench/bench_plain_reader" "${endless_path[@]}" -seconds "$endless_s")"
reader_out="$(cat "$workdir/endless-reader.out")"
sent_lines() { grep -c '^sent=' "$workdir/endless.log" || true; }
# The reader's connection ends first; the target reports it once the nodes
# pass the close on.
for ((i = 0; i < 100; i++)); do
  [ "$(sent_lines)" -ge 1 ] && break
  sleep 0.05
done
before="$(sent_lines)"
probe_line="$("$measure" -timeout 60 -stdout "$workdir/endless-probe.out" \
  -stderr "$workdir/endless-probe.err" -- "$probe" -t 0 -ioCopy "${endless_path[@]}")"
if ! grep -q '^    1 successful, 0 failed\.$' "$workdir/endless-probe.out"; then
  echo "the probe did not finish its probe against the endless answer:" >&2
  cat "$workdir/endless-probe.out" >&2
  exit 1
fi
# The target notices the end only after the nodes pass the close on.
for ((i = 0; i < 100; i++)); do
  [ "$(sent_lines)" -gt "$before" ] && break
  sleep 0.05
done
sent="$(sed -n 's/^sent=//p' "$workdir/endless.log" | tail -n 1)"
if [ "$(sent_lines)" -le "$before" ] || [ -z "$sent" ]; then
  echo "the endless target did not report what it sent" >&2
  exit 1
fi
probe_rate="$(calc %f "$sent / 1048576 / $endless_s")"
echo
echo "== -ioCopy of an answer that never ends ($endless_s s deadline) =="
printf '                    MiB/s   peak RSS MiB\n'
printf '%-16s %8.0f   %12.1f\n' "probe -ioCopy" "$probe_rate" \
  "$(calc %f "$(kv "$probe_line" maxrss_kb) / 1024")"
printf '%-16s %8.0f   %12.1f\n' "reader" "$(kv "$reader_out" mib_per_s)" \
  "$(calc %f "$(kv "$reader_line" maxrss_kb) / 1024")"
printf 'ratio probe/reader:       throughput %.2f, peak RSS %.2f\n' \
  "$(calc %f "$probe_rate / $(kv "$reader_out" mib_per_s)")" \
  "$(calc %f "$(kv "$probe_line" maxrss_kb) / $(kv "$reader_line" maxrss_kb)")"
