#!/usr/bin/env bash
# valgrind-short.sh [BUILD_DIR]: the probe of a built tree (default build)
# under valgrind memcheck for a few hundred probes, with and without
# -ioCopy, successes and failures mixed: through a local relay node to a
# local HTTP target, to a closed port, through a node that refuses the
# destination (blacklist), and through a node whose next hop is gone.
# Every run must end with no memcheck error, no definite or indirect leak,
# no descriptor of its own left open, and the report counts it was meant
# to produce. Takes a minute or two.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="${1:-build}"
command -v valgrind >/dev/null || {
  echo "valgrind-short.sh: valgrind is not installed (scripts/install-deps.sh)" >&2
  exit 2
}

# shellcheck source=scripts/lib/peers.sh
source "$root/scripts/lib/peers.sh"
find_binaries valgrind-short.sh "$build"
init_peers

new_handshake_key
start_http_target --size 300
start_node relay "$node_bin"
relay="$node_addr"
start_node blocking "$node_bin" -block "$http_addr"
blocking="$node_addr"
closed="$(closed_port_addr)"

failures=0

# run NAME PROBES SUCCESSES FAILURE probe-args...: one probe process under
# memcheck; every failed probe must have logged FAILURE in its error line
# (FAILURE is "-" where none may fail).
run() {
  local name="$1" count="$2" successes="$3" failure="$4" log="$workdir/$1.vg" status=0
  local problems="" failed
  shift 4
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --track-fds=yes --log-file="$log" \
    "$probe_bin" -t $((count - 1)) "$@" >"$workdir/$name.out" 2>"$workdir/$name.err" ||
    status=$?
  [ "$status" -eq 0 ] || problems+=" exit status $status;"
  grep -q "^    $successes successful, $((count - successes)) failed\.$" "$workdir/$name.out" ||
    problems+=" expected $successes of $count successful;"
  failed="$(grep -cF "msg=\"DialTcpWithOnePath failed: $failure" "$workdir/$name.err" || true)"
  [ "$failed" -eq $((count - successes)) ] ||
    problems+=" $failed failure lines with \"$failure\", expected $((count - successes));"
  # Descriptors the probe opened itself and left open: listed without the
  # "<inherited from parent>" line that marks what it was started with.
  local left_open
  left_open="$(awk '{ sub(/^==[0-9]+== */, "") }
      prev ~ /^Open / && $0 != "<inherited from parent>" { print prev }
      { prev = $0 }' "$log")"
  [ -z "$left_open" ] || problems+=" descriptors left open: $left_open;"
  grep -q "FILE DESCRIPTORS:" "$log" || problems+=" no descriptor report;"

  printf '%-24s %4d probes: %s; %s\n' "$name" "$count" \
    "$(sed -n 's/^    \([0-9]* successful, [0-9]* failed\)\.$/\1/p' "$workdir/$name.out")" \
    "$(sed -n 's/^==[0-9]*== \(ERROR SUMMARY: [0-9]* errors\).*/\1/p' "$log")"
  sed -n 's/^==[0-9]*== *\(definitely lost\|indirectly lost\|All heap blocks\)/    \1/p' "$log"
  if [ -n "$problems" ]; then
    echo "  FAIL:$problems"
    echo "  --- valgrind log ---"
    cat "$log"
    echo "  --- probe log (last lines) ---"
    tail -n 20 "$workdir/$name.err"
    failures=$((failures + 1))
  fi
}

start_s=$SECONDS
run relay-iocopy 100 100 - -on "$relay" -off "$relay" -l2pop "$http_addr" -ioCopy
run relay 100 100 - -on "$relay" -off "$relay" -l2pop "$http_addr"
run closed-port-iocopy 50 0 "dial tcp $closed: connect: connection refused\"" -on "$closed" -off "$relay" -l2pop "$http_addr" -ioCopy
run blacklisted-iocopy 50 0 "blacklist\"" -on "$blocking" -off "$relay" -l2pop "$http_addr" -ioCopy
run next-hop-gone 50 0 "dial tcp $closed: connect: connection refused-code:1-3\"" -on "$relay" -off "$closed" -l2pop "$http_addr"

echo "valgrind-short: $failures of 5 runs failed, $((SECONDS - start_s))s"
[ "$failures" -eq 0 ]
