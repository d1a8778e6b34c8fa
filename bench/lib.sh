# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): where the programs
# are, the loopback peers (scripts/lib/peers.sh), stopped on every way out,
# key=value parsing and arithmetic.
#
# BUILD_DIR picks the build tree (default: build at the project root); the
# benchmark targets are brought up to date in it first.
# Its variables are for the scripts that source it.
# shellcheck disable=SC2034

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac

# shellcheck source=scripts/lib/peers.sh
source "$root/scripts/lib/peers.sh"

# Loopback only: the handshake key is a local test value unless one is given.
export SPEEDUP_HANDSHAKE_KEY="${SPEEDUP_HANDSHAKE_KEY:-bench-key-22-chars-abc}"

measure="$BUILD_DIR/bench/bench_measure"
probe="$BUILD_DIR/tool/speedup_probe/speedup_probe"
node="$BUILD_DIR/tool/speedup_node/speedup_node"

bench_build() {
  if [ -f "$BUILD_DIR/build.ninja" ] || [ -f "$BUILD_DIR/Makefile" ]; then
    cmake --build "$BUILD_DIR" -j 2 --target bench_all >/dev/null
  fi
  if [ ! -x "$measure" ] || [ ! -x "$probe" ]; then
    echo "benchmark programs missing in $BUILD_DIR; build first: scripts/build.sh default" >&2
    exit 1
  fi
}

init_peers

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
