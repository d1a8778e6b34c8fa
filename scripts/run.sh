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
if ! { scripts/install-deps.sh run &&
  TARGETS="speedup_probe speedup_node" scripts/build.sh release; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "run.sh: the install or the build failed; the log is above and in $build_log" >&2
  exit 1
fi
find_binaries run.sh build-release

# A fresh key for this run only; it reaches the node and the probe through
# the environment and is never printed.
new_handshake_key
start_http_target --text "hello from the speedup_probe local run"
# The node's log stays in $workdir, so that only the probe's lines show.
start_node node "$node_bin"

"$probe_bin" -on "$node_addr" -off "$node_addr" -l2pop "$http_addr" -t 3 -ioCopy "$@"
