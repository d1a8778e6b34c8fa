#!/usr/bin/env bash
# build.sh <preset> [cmake args...]: configures and builds one tree from a
# preset of CMakePresets.json (default, asan, fuzz, release), exactly as
# `cmake --preset <preset> && cmake --build --preset <preset>` would.
# Extra arguments go to the configure step. With TARGETS="a b" in the
# environment only those targets are built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if (($# < 1)); then
  echo "usage: build.sh <preset> [cmake args...]; presets:" >&2
  cmake --list-presets=configure >&2
  exit 2
fi
preset="$1"; shift
# Configuring again is cheap and keeps the tree in step with the preset.
cmake --preset "$preset" --log-level=WARNING "$@"
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
