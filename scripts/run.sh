#!/usr/bin/env bash
# run.sh [probe options...]: a complete local run of the probe.
#
# Installs what is missing, builds into build-release/, then starts on loopback a
# relay node (127.0.0.1:10300, serving as entry and exit) and an HTTP server
# (port 80 when free, else another), and probes the server through the node.
# Extra arguments go to the probe after the defaults, so they can override
# them (for example -t 10). Everything started here is stopped on the way
# out, also on failure or Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh run
# The release tree needs only the run set of packages (no test libraries).
TARGETS="speedup_probe speedup_node" scripts/build.sh release

probe=build-release/tool/speedup_probe/speedup_probe
node=build-release/tool/speedup_node/speedup_node
node_addr=127.0.0.1:10300

pids=()
workdir="$(mktemp -d)"
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until something accepts on $1 (host:port) or process $2 has ended.
wait_listening() {
  local host="${1%:*}" port="${1##*:}" pid="$2" i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# A fresh key for this run only; it reaches the node and the probe through
# the environment and is never printed.
SPEEDUP_HANDSHAKE_KEY="$(python3 -c 'import secrets, string
print("".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(22)))')"
export SPEEDUP_HANDSHAKE_KEY

# Port 80 needs privileges or may be taken; then let the system pick one.
http_port="$(python3 -c 'import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as http.server does
try:
    s.bind(("127.0.0.1", 80))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')"

mkdir -p "$workdir/www"
echo "hello from the speedup_probe local run" >"$workdir/www/index.html"
python3 -m http.server --bind 127.0.0.1 --directory "$workdir/www" "$http_port" \
  >"$workdir/http.log" 2>&1 &
pids+=($!)
if ! wait_listening "127.0.0.1:$http_port" "${pids[-1]}"; then
  echo "run.sh: the HTTP server did not start on 127.0.0.1:$http_port:" >&2
  cat "$workdir/http.log" >&2
  exit 1
fi

# The node's log goes to a file so that only the probe's lines show; it is
# printed when the node fails to start.
"$node" -listen "$node_addr" 2>"$workdir/node.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on" "$workdir/node.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "listening on" "$workdir/node.log"; then
  echo "run.sh: speedup_node did not start on $node_addr:" >&2
  cat "$workdir/node.log" >&2
  exit 1
fi

"$probe" -on "$node_addr" -off "$node_addr" -l2pop "127.0.0.1:$http_port" -t 3 -ioCopy "$@"
