#!/usr/bin/env bash
# fuzz.sh <build dir> [seconds]: runs every fuzz target of a SPEEDUP_FUZZ
# build for a bounded time (default 20 s each) over a scratch copy of its
# committed corpus, so the run never adds files to the tree. Fails on the
# first crash, leak or sanitizer report; the reproducer is kept in
# <build dir>/fuzz-artifacts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(cd "$1" && pwd)"
seconds="${2:-20}"
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

shopt -s nullglob
targets=("$dir"/fuzz/*_fuzz)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets under $dir/fuzz" >&2
  exit 1
fi
for bin in "${targets[@]}"; do
  name="$(basename "$bin")"
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp "$root/fuzz/corpus/$name"/* "$corpus"/
  fi
  echo "fuzz.sh: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$corpus" 2>"$scratch/$name.log" || {
    tail -n 60 "$scratch/$name.log" >&2
    echo "fuzz.sh: $name failed; reproducer in $artifacts" >&2
    exit 1
  }
  grep -E '^(stat::number_of_executed_units|Done )' "$scratch/$name.log" || true
done
