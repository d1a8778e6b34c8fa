# Sourced by scripts that run the probe against a relay node and an HTTP
# target on loopback. The caller sets $workdir (a private temporary
# directory) and calls stop_peers from its exit trap; every process started
# here is recorded in peer_pids for it.

peer_pids=()
peer_support_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Sets probe_bin and node_bin from the build tree $2 (relative to the
# project's root unless absolute); exits 2 when either is missing.
# $1 names the calling script in the message.
find_binaries() {
  local script="$1" build="$2" bin
  [[ "$build" = /* ]] || build="$(cd "$peer_support_dir/../.." && pwd)/$build"
  probe_bin="$build/tool/speedup_probe/speedup_probe"
  node_bin="$build/tool/speedup_node/speedup_node"
  for bin in "$probe_bin" "$node_bin"; do
    if [ ! -x "$bin" ]; then
      echo "$script: $bin is missing; build the tree first" >&2
      exit 2
    fi
  done
}

# Runs the caller's `cleanup` function on every way out, Ctrl-C and
# termination included.
set_cleanup_traps() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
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

# start_http_target [BODY_BYTES]: an HTTP/1.0 target answering 200 with a
# body of BODY_BYTES (64). Sets http_addr.
start_http_target() {
  local port_file="$workdir/http.port" i
  rm -f "$port_file"
  python3 "$peer_support_dir/http_target.py" "$port_file" "${1:-64}" 2>"$workdir/http.log" &
  peer_pids+=($!)
  for i in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$port_file" ]; then
    echo "the HTTP target did not start:" >&2
    cat "$workdir/http.log" >&2
    return 1
  fi
  http_addr="127.0.0.1:$(cat "$port_file")"
}

# start_node NAME NODE_BIN [node options...]: a relay node on a free
# loopback port, its log in $workdir/NAME.log. Sets node_addr.
start_node() {
  local name="$1" bin="$2" log i
  shift 2
  log="$workdir/$name.log"
  "$bin" -listen 127.0.0.1:0 "$@" 2>"$log" &
  peer_pids+=($!)
  node_addr=""
  for i in $(seq 1 100); do
    node_addr="$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$log" | head -n 1)"
    [ -n "$node_addr" ] && break
    sleep 0.1
  done
  if [ -z "$node_addr" ]; then
    echo "the relay node $name did not start:" >&2
    cat "$log" >&2
    return 1
  fi
}

# A loopback port on which nothing listens.
closed_port_addr() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print("127.0.0.1:%d" % s.getsockname()[1])'
}
