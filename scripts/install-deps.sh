#!/usr/bin/env bash
# install-deps.sh [run|test|bench]: installs the Debian packages a set needs.
#   run  (the default): what building the two programs and scripts/run.sh need
#   test: the run set and what the tests, sanitizers, fuzzers, benchmarks,
#         the man page check, the package check and scripts/lint.sh need
#   bench: the relays bench/node_compare.py measures the node against; no
#         test needs them
# Safe to run again: it only installs what is missing, and only then
# updates the package lists.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  libc-ares-dev
  python3  # scripts/run.sh: the local HTTP target and a fresh handshake key
  util-linux  # flock: two scripts/run.sh at once take the build in turn
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev  # fuzzing and the sanitizers' runtime for clang
  iproute2 nftables
  valgrind
  strace  # system-call counts behind the probe loop figures (BENCHMARKS.md), and the node's calls
          # against its unit's filter in the package check
  unicode-data  # base/graphic_ranges.inc is checked against it
  groff-base  # renders the man pages with warnings on
  dpkg-dev file binutils  # cpack -G DEB: dpkg-shlibdeps, file type checks, strip
  lintian devscripts  # the package check: lintian, and hardening-check for the programs
  systemd  # the package check: systemd-analyze verify and security on the node's unit
  man-db  # systemd-analyze verify looks up the unit's man: documentation
  procps  # ps in the package check; sysctl in the self-connect test's namespace
  git clang-format shellcheck  # scripts/lint.sh
)

bench_packages=(
  haproxy socat  # the relays an operator would pick instead of the node
  strace  # system calls per connection
)

set_name="${1:-run}"
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [run|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
