# shellcheck shell=bash
# Sourced by the scripts and benchmarks that run the probe against local
# peers on loopback: a relay node, an HTTP target, the benchmark servers.
#
# The caller calls init_peers first: it makes $workdir, a private temporary
# directory, and makes sure that every peer started here is stopped and
# $workdir removed on every way out, Ctrl-C and termination included. A
# caller with more to clean up defines `cleanup_more`, which runs first.
# Readiness comes from the address file each server writes once it listens
# (host:port and a newline, renamed into place), never from log text.
# Its variables are for the scripts that source it.
# shellcheck disable=SC2034

peer_pids=()
peers_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
project_root="$(cd "$peers_lib_dir/../.." && pwd)"

# find_binaries SCRIPT BUILD_DIR: sets probe_bin and node_bin from the build
# tree (relative to the project's root unless absolute); exits 2 when either
# is missing. SCRIPT names the caller in the message.
find_binaries() {
  local script="$1" build="$2" bin
  [[ "$build" = /* ]] || build="$project_root/$build"
  probe_bin="$build/tool/speedup_probe/speedup_probe"
  node_bin="$build/tool/speedup_node/speedup_node"
  for bin in "$probe_bin" "$node_bin"; do
    if [ ! -x "$bin" ]; then
      echo "$script: $bin is missing; build the tree first" >&2
      exit 2
    fi
  done
}

init_peers() {
  workdir="$(mktemp -d "${TMPDIR:-/tmp}/speedup.XXXXXX")"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

cleanup() {
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  stop_peers
  rm -rf "$workdir"
}

# Kills and reaps every peer started so far.
stop_peers() {
  local pid
  for pid in "${peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${peer_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  peer_pids=()
}

# A fresh 22-character handshake key for this run, exported for the node and
# the probe; never printed.
new_handshake_key() {
  SPEEDUP_HANDSHAKE_KEY="$(python3 -c 'import secrets, string
print("".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(22)))')"
  export SPEEDUP_HANDSHAKE_KEY
}

# wait_for_address FILE PID LOG: waits (10 s at most) until FILE holds an
# address while process PID lives, and sets REPLY to it. On failure shows
# LOG, the server's standard error, and returns 1.
wait_for_address() {
  local file="$1" pid="$2" log="$3" i
  REPLY=""
  for ((i = 0; i < 200; i++)); do
    if [ -s "$file" ]; then
      REPLY="$(head -n 1 "$file")"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "a server did not start; its errors:" >&2
  cat "$log" >&2 2>/dev/null || true
  return 1
}

# start_server NAME PROGRAM [ARGS...]: runs a server that takes
# `-addr-file FILE` (the node, the benchmark servers) on a free loopback
# port, its standard error in $workdir/NAME.log; sets REPLY to its address.
start_server() {
  local name="$1"
  shift
  rm -f "$workdir/$name.addr"
  "$@" -addr-file "$workdir/$name.addr" 2>"$workdir/$name.log" &
  peer_pids+=($!)
  wait_for_address "$workdir/$name.addr" "$!" "$workdir/$name.log"
}

# start_node NAME NODE_BIN [node options...]: a relay node on a free loopback
# port. Sets node_addr.
start_node() {
  local name="$1" bin="$2"
  shift 2
  start_server "$name" "$bin" -listen 127.0.0.1:0 "$@"
  node_addr="$REPLY"
}

# start_http_target [--size BYTES | --text TEXT | --endless]: the HTTP/1.0
# target (http_target.py) on a free loopback port. Sets http_addr.
start_http_target() {
  start_server http python3 "$peers_lib_dir/http_target.py" "$@"
  http_addr="$REPLY"
}

# A loopback address on which nothing listens.
closed_port_addr() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print("127.0.0.1:%d" % s.getsockname()[1])'
}
