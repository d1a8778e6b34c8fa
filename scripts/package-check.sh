#!/usr/bin/env bash
# package-check.sh: builds the two Debian packages from a clean copy of the
# tree and checks what a user would get from them.
#
# The copy, in build-package/src, holds the files that git tracks or would
# track, as they are in the work tree: no build tree or other ignored file
# gets in. It is built from the release preset with the flags that
# dpkg-buildflags gives a package build (CPPFLAGS included), and packed
# with cpack; the .deb files stay in build-package/. Then:
#   - lintian --pedantic: no error, warning or pedantic tag, and no info
#     tag but the ones explained at `explained_info_tags` below;
#   - hardening-check on both programs (scripts/check-hardening.sh);
#   - unpacked into a scratch root (never installed on this machine), each
#     package holds exactly its files, the node's /etc file is a conffile,
#     both depend on c-ares through the shared-library dependencies, the
#     programs are stripped and the man pages carry the package's version;
#   - the unpacked programs answer -h, and one probe with -ioCopy through
#     the unpacked node to an HTTP target, all on loopback, succeeds.
# Everything started here is stopped, and the scratch root removed, on
# every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

for tool in git cpack dpkg-deb dpkg-buildflags dpkg-shlibdeps file lintian python3; do
  command -v "$tool" >/dev/null || {
    echo "package-check.sh: $tool is missing (scripts/install-deps.sh test)" >&2
    exit 2
  }
done

out="$root/build-package"
src="$out/src"
rm -rf "$out"
mkdir -p "$src"
# Tracked files deleted in the work tree are left out, as a commit would.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src"

build="$src/build-release"
(
  eval "$(dpkg-buildflags --export=sh)"
  cd "$src"
  scripts/build.sh release
  cd "$build"
  cpack -G DEB >cpack.log 2>&1 || {
    cat cpack.log >&2
    echo "package-check.sh: cpack failed" >&2
    exit 1
  }
)
packages=(speedup-probe speedup-node)
for package in "${packages[@]}"; do
  debs=("$build/${package}"_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package-check.sh: cpack made no single ${package}_*.deb in $build" >&2
    exit 1
  fi
  mv "${debs[0]}" "$out/"
done

# shellcheck source=scripts/lib/peers.sh
source "$root/scripts/lib/peers.sh"
init_peers

fail() {
  echo "package-check.sh: $*" >&2
  exit 1
}

# The info tags lintian gives these packages, each for a reason:
#   package-supports-alternative-init-but-no-init.d-script: the node ships a
#     systemd unit and no sysvinit script; elsewhere it runs by hand.
#   spelling-error-in-binary: byte runs in the machine code, such as
#     "defaulH", that only look like misspelt words.
explained_info_tags='^I: speedup-node: package-supports-alternative-init-but-no-init\.d-script \[lib/systemd/system/speedup-node\.service\]$
^I: speedup-(probe|node): spelling-error-in-binary [^ ]+ [^ ]+ \[usr/bin/speedup_(probe|node)\]$'
lintian_log="$workdir/lintian.log"
lintian --pedantic --display-info --tag-display-limit 0 --fail-on none "$out"/*.deb \
  >"$lintian_log" 2>&1 || fail "lintian did not run: $(cat "$lintian_log")"
tags="$(grep -E '^[EWIPXO]: ' "$lintian_log" || true)"
unexplained="$(grep -vE "$explained_info_tags" <<<"$tags" || true)"
[ -z "$unexplained" ] || fail "lintian --pedantic:
$unexplained"

for package in "${packages[@]}"; do
  deb=("$out/${package}"_*.deb)
  dest="$workdir/$package"
  dpkg-deb -x "${deb[0]}" "$dest"
  dpkg-deb -e "${deb[0]}" "$dest/DEBIAN"
  version="$(dpkg-deb -f "${deb[0]}" Version)"
  depends="$(dpkg-deb -f "${deb[0]}" Depends)"
  [[ "$depends" == *libc-ares* ]] || fail "$package: Depends does not name libc-ares: $depends"

  program="speedup_${package#speedup-}"
  expected="./usr/bin/$program
./usr/share/doc/$package/README.md
./usr/share/doc/$package/changelog.gz
./usr/share/doc/$package/copyright
./usr/share/man/man1/$program.1.gz"
  if [ "$package" = speedup-node ]; then
    expected+="
./etc/default/speedup-node
./lib/systemd/system/speedup-node.service"
  fi
  files="$(cd "$dest" && find . -path ./DEBIAN -prune -o -type f -print | LC_ALL=C sort)"
  [ "$files" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "$package: unexpected contents:
$files"
  conffiles="$(cat "$dest/DEBIAN/conffiles" 2>/dev/null || true)"
  if [ "$package" = speedup-node ]; then
    [ "$conffiles" = /etc/default/speedup-node ] || fail "$package: conffiles: $conffiles"
  else
    [ -z "$conffiles" ] || fail "$package: conffiles: $conffiles"
  fi

  bin="$dest/usr/bin/$program"
  kind="$(file -b "$bin")"
  [[ "$kind" == *ELF* && "$kind" == *", stripped"* ]] || fail "$program is not stripped: $kind"
  zgrep -q "^\.TH .*\"speedup_probe $version\"" "$dest/usr/share/man/man1/$program.1.gz" ||
    fail "$program.1 does not carry version $version"
  cmp -s "$root/packaging/README.user.md" "$dest/usr/share/doc/$package/README.md" ||
    fail "$package: README.md is not the user's README (packaging/README.user.md)"

  # -h: status 0, the usage listing on standard error and nothing on
  # standard output.
  status=0
  "$bin" -h >"$workdir/$program.h.out" 2>"$workdir/$program.h.err" || status=$?
  [ "$status" -eq 0 ] || fail "$program -h exited $status"
  [ ! -s "$workdir/$program.h.out" ] || fail "$program -h wrote to standard output"
  grep -qxF "Usage of $bin:" "$workdir/$program.h.err" || fail "$program -h printed no usage listing:
$(cat "$workdir/$program.h.err")"
done
probe="$workdir/speedup-probe/usr/bin/speedup_probe"
node="$workdir/speedup-node/usr/bin/speedup_node"
scripts/check-hardening.sh "$probe" "$node" || fail "the packaged programs are not hardened"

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

echo "package-check: $(cd "$out" && echo *.deb) ok: lintian --pedantic clean but" \
  "$(grep -c . <<<"$tags" || true) explained info tags; programs hardened;" \
  "a probe with -ioCopy through the unpacked node succeeded"
