#!/usr/bin/env bash
# run.sh [probe options...]: a complete local run of the probe.
#
# Installs what is missing (the run set only), builds the two programs into
# build-release/, then starts on free loopback ports a relay node (serving as
# entry and exit) and an HTTP target, and probes the target through the node
# with -ioCopy. Standard output carries only the probe's output; the install
# and build output goes to a log file, shown only when that step fails.
# Extra arguments go to the probe after the defaults, so they can override
# them (for example -t 10). Everything started here is stopped on the way
# out, also on failure or Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# shellcheck source=scripts/lib/peers.sh
source "$root/scripts/lib/peers.sh"
init_peers

build_log="$root/build-release.log"
echo "run.sh: installing what is missing and building (log: $build_log)" >&2
# A second run.sh at the same time waits here: the package manager and the
# build tree take one at a time, and the log is one file.
# Polled rather than waited on, so that a signal to this script is taken
# at once, not after the other run's build.
exec {build_lock}>"$root/.run-build.lock"
if ! flock -n "$build_lock"; then
  echo "run.sh: waiting for another run.sh in this tree to finish its build" >&2
  until flock -n "$build_lock"; do sleep 0.2; done
fi
if ! { scripts/install-deps.sh run &&
  TARGETS="speedup_probe speedup_node" scripts/build.sh release; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "run.sh: the install or the build failed; the log is above and in $build_log" >&2
  exit 1
fi
find_binaries run.sh build-release
exec {build_lock}>&-

# A fresh key for this run only; it reaches the node and the probe through
# the environment and is never printed.
new_handshake_key
start_http_target --text "hello from the speedup_probe local run"
# A fast run of many probes leaves each one's two relays waiting a moment
# for the target to close its side; give them room, as far as the descriptor
# limit allows (two descriptors a connection, and the node's own).
# No stranger comes to a node on loopback for this run: 64 of them is room
# enough, and leaves the rest of the limit to relays.
hard_files="$(ulimit -Hn)"
node_max=4096
if [ "$hard_files" != unlimited ] && ((node_max > (hard_files - 400) / 2)); then
  node_max=$(((hard_files - 400) / 2))
  ((node_max >= 1)) || node_max=1 # too few for a run: run-node.log says so
fi
# The node's log goes to run-node.log once the run is over, so that only the
# probe's lines show meanwhile and the node's side of a failure can be read
# afterwards.
cleanup_more() { cp "$workdir/node.log" "$root/run-node.log" 2>/dev/null || true; }
start_node node "$node_bin" -max "$node_max" -strangers 64

"$probe_bin" -on "$node_addr" -off "$node_addr" -l2pop "$http_addr" -t 3 -ioCopy "$@"
