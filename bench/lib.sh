# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): where the programs
# are, loopback servers that are stopped on every way out, key=value
# parsing and arithmetic.
#
# BUILD_DIR picks the build tree (default: build at the project root); the
# benchmark targets are brought up to date in it first.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac

# Loopback only: the handshake key is a local test value unless one is given.
export SPEEDUP_HANDSHAKE_KEY="${SPEEDUP_HANDSHAKE_KEY:-bench-key-22-chars-abc}"

measure="$BUILD_DIR/bench/bench_measure"
probe="$BUILD_DIR/tool/speedup_probe/speedup_probe"

bench_build() {
  if [ -f "$BUILD_DIR/build.ninja" ] || [ -f "$BUILD_DIR/Makefile" ]; then
    cmake --build "$BUILD_DIR" -j 2 --target bench_all >/dev/null
  fi
  if [ ! -x "$measure" ] || [ ! -x "$probe" ]; then
    echo "benchmark programs missing in $BUILD_DIR; build first: scripts/build.sh default" >&2
    exit 1
  fi
}

tmp="$(mktemp -d "${TMPDIR:-/tmp}/speedup-bench.XXXXXX")"
server_pids=()

cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for_line FILE PATTERN PID LOG: waits (10 s at most) until FILE holds
# a line matching PATTERN while PID lives; prints the first match. On
# failure shows LOG, the server's standard error.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3" log="$4" i
  for ((i = 0; i < 200; i++)); do
    if [ -s "$file" ] && grep -a -m1 -E "$pattern" "$file"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "server did not come up; its errors:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# start_addr_server NAME PROGRAM ARGS...: runs a bench server that writes
# its address to a file; sets REPLY to that address.
start_addr_server() {
  local name="$1"
  shift
  "$@" -addr-file "$tmp/$name.addr" 2>"$tmp/$name.err" &
  server_pids+=($!)
  REPLY="$(wait_for_line "$tmp/$name.addr" '^127\.0\.0\.1:[0-9]+$' "$!" "$tmp/$name.err")"
}

# start_node NAME: runs speedup_node on a free loopback port; sets REPLY to
# its address, read from its start-up log line.
start_node() {
  local name="$1" line
  "$BUILD_DIR/tool/speedup_node/speedup_node" -listen 127.0.0.1:0 2>"$tmp/$name.log" &
  server_pids+=($!)
  line="$(wait_for_line "$tmp/$name.log" 'listening on 127\.0\.0\.1:[0-9]+' "$!" "$tmp/$name.log")"
  REPLY="$(sed -E 's/.*listening on (127\.0\.0\.1:[0-9]+).*/\1/' <<<"$line")"
}

# kv LINE KEY: the value of KEY in a line of key=value pairs.
kv() {
  sed -nE "s/^(.* )?$2=([^ ]*).*/\2/p" <<<"$1"
}

# calc FORMAT EXPR: awk arithmetic, printed with a printf format.
calc() {
  awk "BEGIN { printf \"$1\", $2 }"
}

# CPU time of a running process in microseconds (from clock ticks).
process_cpu_us() {
  local ticks
  ticks="$(awk '{ print $14 + $15 }' "/proc/$1/stat")"
  calc "%d" "$ticks * 1000000 / $(getconf CLK_TCK)"
}

machine_info() {
  echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "kernel $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# positive_int VALUE NAME MAX: exits unless VALUE is an integer in 1..MAX.
positive_int() {
  if ! [[ "$1" =~ ^[0-9]+$ ]] || (($1 < 1 || $1 > $3)); then
    echo "$2 must be an integer from 1 to $3, not '$1'" >&2
    exit 2
  fi
}
