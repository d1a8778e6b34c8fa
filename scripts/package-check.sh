#!/usr/bin/env bash
# package-check.sh: builds the Debian package from the release preset and
# checks what a user would get from it. The .deb stays in build-release/.
#
# Unpacked into a scratch root (never installed on this machine), the
# package must hold exactly the two programs, their man pages and the two
# documents; depend on c-ares through the shared-library dependencies;
# carry stripped programs and man pages of the package's version. The
# unpacked programs must answer -h, and one probe with -ioCopy through the
# unpacked node to an HTTP target, all on loopback, must succeed.
# Everything started here is stopped, and the scratch root removed, on
# every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

for tool in cpack dpkg-deb dpkg-shlibdeps file python3; do
  command -v "$tool" >/dev/null || {
    echo "package-check.sh: $tool is missing (scripts/install-deps.sh test)" >&2
    exit 2
  }
done

build="build-release"
scripts/build.sh release
rm -f "$build"/speedup-probe_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || {
  cat "$build/cpack.log" >&2
  echo "package-check.sh: cpack failed" >&2
  exit 1
}
debs=("$build"/speedup-probe_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-check.sh: cpack made no single speedup-probe_*.deb in $build" >&2
  exit 1
fi
deb="${debs[0]}"

# shellcheck source=lib/peers.sh
source "$root/scripts/lib/peers.sh"
init_peers

fail() {
  echo "package-check.sh: $deb: $*" >&2
  exit 1
}

dest="$workdir/root"
dpkg-deb -x "$deb" "$dest"

version="$(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libc-ares* ]] || fail "Depends does not name libc-ares: $depends"

expected="./usr/bin/speedup_node
./usr/bin/speedup_probe
./usr/share/doc/speedup-probe/BENCHMARKS.md
./usr/share/doc/speedup-probe/README.md
./usr/share/man/man1/speedup_node.1
./usr/share/man/man1/speedup_probe.1"
files="$(cd "$dest" && find . -type f | LC_ALL=C sort)"
[ "$files" = "$expected" ] || fail "unexpected contents:
$files"

probe="$dest/usr/bin/speedup_probe"
node="$dest/usr/bin/speedup_node"
for bin in "$probe" "$node"; do
  kind="$(file -b "$bin")"
  [[ "$kind" == *ELF* && "$kind" == *", stripped"* ]] || fail "$(basename "$bin") is not stripped: $kind"
done
for page in speedup_probe speedup_node; do
  grep -q "^\.TH .*\"speedup_probe $version\"" "$dest/usr/share/man/man1/$page.1" ||
    fail "$page.1 does not carry version $version"
done

# -h: status 0, the usage listing on standard error and nothing on standard
# output.
for bin in "$probe" "$node"; do
  name="$(basename "$bin")"
  status=0
  "$bin" -h >"$workdir/$name.h.out" 2>"$workdir/$name.h.err" || status=$?
  [ "$status" -eq 0 ] || fail "$name -h exited $status"
  [ ! -s "$workdir/$name.h.out" ] || fail "$name -h wrote to standard output"
  grep -qxF "Usage of $bin:" "$workdir/$name.h.err" || fail "$name -h printed no usage listing:
$(cat "$workdir/$name.h.err")"
done

# One probe with -ioCopy through the unpacked node, under a fresh key that is
# never printed.
new_handshake_key
start_http_target --size 64
start_node node "$node"
status=0
"$probe" -on "$node_addr" -off "$node_addr" -l2pop "$http_addr" -t 0 -ioCopy \
  >"$workdir/probe.out" 2>"$workdir/probe.err" || status=$?
if [ "$status" -ne 0 ] || ! grep -qx "    1 successful, 0 failed\." "$workdir/probe.out" ||
  ! grep -q 'msg="response:HTTP/1.0 200 OK' "$workdir/probe.err"; then
  echo "--- probe (status $status) ---" >&2
  cat "$workdir/probe.out" "$workdir/probe.err" >&2
  echo "--- node ---" >&2
  cat "$workdir/node.log" >&2
  fail "the probe through the unpacked node did not succeed"
fi

echo "package-check: $(basename "$deb") ok: $(echo "$files" | wc -l) files, Depends: $depends;" \
  "a probe with -ioCopy through the unpacked node succeeded"
