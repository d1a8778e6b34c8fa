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
#   - the unpacked programs answer -h;
#   - the unpacked node, started as its unit starts it (the ExecStart line,
#     with the options of the packaged /etc/default file and the key in a
#     credential file; only -listen moved to a free loopback port), relays
#     one probe with -ioCopy to an HTTP target, all on loopback, and stops
#     on SIGTERM with its stop line; every system call it made, traced,
#     passes the unit's SystemCallFilter, and every socket it opened is of a
#     family in RestrictAddressFamilies (the unit's filter itself needs a
#     running systemd, which this check does not assume);
#   - systemd-analyze verifies the unit against the unpacked program and
#     man page, and rates its exposure 2.0 at most.
# Everything started here is stopped, and the scratch root removed, on
# every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

for tool in git cpack dpkg-deb dpkg-buildflags dpkg-shlibdeps file lintian python3 strace \
  systemd-analyze; do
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
#   hardening-no-fortify-functions for the node: it is built with
#     _FORTIFY_SOURCE like the probe, but its event loops read and write
#     through buffers whose size the compiler cannot see, so no call of it
#     that lintian counts (read, recv, poll, ppoll, ...) has a checked
#     form; memcpy, which has one, lintian does not count.
explained_info_tags='^I: speedup-node: package-supports-alternative-init-but-no-init\.d-script \[lib/systemd/system/speedup-node\.service\]$
^I: speedup-(probe|node): spelling-error-in-binary [^ ]+ [^ ]+ \[usr/bin/speedup_(probe|node)\]$
^I: speedup-node: hardening-no-fortify-functions \[usr/bin/speedup_node\]$'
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

# The node as its unit starts it. A key file as systemd hands it over: a
# credential readable by the service's user alone.
unit="$workdir/speedup-node/lib/systemd/system/speedup-node.service"
new_handshake_key
credentials="$workdir/credentials"
mkdir -m 0700 "$credentials"
(umask 077 && printf '%s\n' "$SPEEDUP_HANDSHAKE_KEY" >"$credentials/handshake-key")
chmod 0400 "$credentials/handshake-key"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ "$(grep -c '^ExecStart=' "$unit")" -eq 1 ] || fail "the unit has no single ExecStart line"
options="$(
  # shellcheck disable=SC1091
  source "$workdir/speedup-node/etc/default/speedup-node"
  printf '%s' "${SPEEDUP_NODE_OPTIONS:-}"
)"
exec_start="${exec_start//%d/$credentials}"
exec_start="${exec_start//\$SPEEDUP_NODE_OPTIONS/$options}"
exec_start="${exec_start/#\/usr\/bin\/speedup_node/$node}"
# systemd splits the line at blanks, as the shell does here: no quotes in it.
read -r -a node_command <<<"$exec_start"
[ "${node_command[0]}" = "$node" ] || fail "the unit's ExecStart does not run the node: $exec_start"

# Under strace, without the key in its environment (the unit has none
# there), on a free port rather than the packaged one.
# An answer large enough that the node moves it with splice(2), so that the
# trace below covers its bulk path too.
start_http_target --size 262144
start_server node strace -f -qq -o "$workdir/node.strace" \
  env -u SPEEDUP_HANDSHAKE_KEY "${node_command[@]}" -listen 127.0.0.1:0
node_addr="$REPLY"
strace_pid="${peer_pids[-1]}"
node_pid="$(ps -o pid= --ppid "$strace_pid" | tr -d ' ')"
[ -n "$node_pid" ] || fail "the node under strace has no process"
# Killing strace would leave the node running, detached: stop it by its id.
cleanup_more() { kill "$node_pid" 2>/dev/null || true; }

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
kill -TERM "$node_pid"
for ((i = 0; i < 200; i++)); do
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$node_pid" 2>/dev/null && fail "the node did not stop within 10 s of SIGTERM"
status=0
wait "$strace_pid" || status=$?
[ "$status" -eq 0 ] || fail "the node exited $status on SIGTERM: $(cat "$workdir/node.log")"
grep -q 'msg="speedup_node stopped"' "$workdir/node.log" ||
  fail "the node logged no stop: $(cat "$workdir/node.log")"
! grep -q 'level=warning' "$workdir/node.log" ||
  fail "the node warned under the unit's settings: $(cat "$workdir/node.log")"

# The system calls a set of the unit's filter allows, groups expanded.
syscall_set() {
  local name
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//' | grep -v '^#' |
    while read -r name; do
      if [[ "$name" == @* ]]; then syscall_set "$name"; else echo "$name"; fi
    done
}
allowed="$workdir/syscalls.allowed"
denied="$workdir/syscalls.denied"
: >"$allowed"
: >"$denied"
while read -r filter; do
  if [[ "$filter" == "~"* ]]; then
    for set in ${filter#\~}; do syscall_set "$set" >>"$denied"; done
  else
    for set in $filter; do syscall_set "$set" >>"$allowed"; done
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$allowed" ] || fail "the unit has no SystemCallFilter allow list"
made="$(grep -oE '^[0-9]+ +(<\.\.\. )?[a-z0-9_]+' "$workdir/node.strace" |
  awk '{print $NF}' | LC_ALL=C sort -u)"
for call in splice pipe2 epoll_wait eventfd2; do
  grep -qx "$call" <<<"$made" || fail "the trace of the node has no $call: it covers less than meant"
done
unfiltered="$(LC_ALL=C comm -23 <(sort -u "$allowed") <(sort -u "$denied"))"
outside="$(LC_ALL=C comm -23 <(echo "$made") <(echo "$unfiltered"))"
[ -z "$outside" ] || fail "the node makes system calls that the unit's filter refuses:
$outside"
families="$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' '\n' | LC_ALL=C sort -u)"
opened="$(grep -oE ' socket\(AF_[A-Z0-9]+' "$workdir/node.strace" | sed 's/.*(//' |
  LC_ALL=C sort -u)"
foreign="$(LC_ALL=C comm -23 <(echo "$opened") <(echo "$families"))"
[ -z "$foreign" ] || fail "the node opens sockets that the unit does not allow: $foreign"

# The unit, with the paths it names in the unpacked tree: its program (a
# copy of the unit points there) and its man page (through MANPATH).
mkdir "$workdir/unit"
sed "s|/usr/bin/speedup_node|$node|g" "$unit" >"$workdir/unit/speedup-node.service"
verify_log="$workdir/verify.log"
MANPATH="$workdir/speedup-node/usr/share/man" systemd-analyze verify \
  "$workdir/unit/speedup-node.service" >"$verify_log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$verify_log")"
[ ! -s "$verify_log" ] || fail "systemd-analyze verify: $(cat "$verify_log")"
security_log="$workdir/security.log"
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$security_log" 2>&1 ||
  fail "systemd-analyze security rates the unit above 2.0:
$(grep -E '✗|Overall' "$security_log")"
exposure="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$security_log")"

echo "package-check: $(cd "$out" && echo *.deb) ok: lintian --pedantic clean but" \
  "$(grep -c . <<<"$tags" || true) explained info tags; programs hardened;" \
  "a probe with -ioCopy through the unpacked node, started as its unit starts it, succeeded;" \
  "its $(grep -c . <<<"$made") system calls pass the unit's filter; the unit verifies" \
  "and its exposure is $exposure"
