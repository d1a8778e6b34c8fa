#!/usr/bin/env bash
# build.sh <dir> [cmake args...]: configures (once) and builds one tree.
# With TARGETS="a b" in the environment only those targets are built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@"
fi
jobs="$(nproc)"
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
