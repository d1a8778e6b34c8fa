#!/usr/bin/env bash
# check-hardening.sh PROGRAM...: runs hardening-check on each program and
# fails when it answers "no" to any property but control-flow integrity.
#
# Control-flow integrity (the x86 CET marking) is left out on purpose: the
# linker marks a program only when every object in it is marked, and
# Debian 12's C start files are not, so no program linked there carries
# the marking, whatever the compiler did. Forcing it at link time
# (-z ibt -z shstk) would claim protection for start-up code that was never
# built for it, and a CPU that enforces the marking would then stop the
# program; that is not worth the risk.
#
# "unknown" passes: for stack-clash protection it means that no function
# has a frame large enough to need the probes.
set -euo pipefail
if (($# == 0)); then
  echo "usage: check-hardening.sh PROGRAM..." >&2
  exit 2
fi
command -v hardening-check >/dev/null || {
  echo "check-hardening.sh: hardening-check is missing (scripts/install-deps.sh test)" >&2
  exit 2
}

failed=0
for program in "$@"; do
  report="$(hardening-check "$program" 2>&1)" || true
  if ! grep -q '^ Position Independent Executable: ' <<<"$report"; then
    echo "check-hardening.sh: $program: no report from hardening-check:" >&2
    echo "$report" >&2
    failed=1
    continue
  fi
  missing="$(grep -E '^ [^:]+: no\b' <<<"$report" | grep -v '^ Control flow integrity: ' || true)"
  if [ -n "$missing" ]; then
    echo "check-hardening.sh: $program is missing:" >&2
    echo "$missing" >&2
    failed=1
  else
    echo "check-hardening.sh: $(basename "$program"): hardened" \
      "($(grep -c ': yes' <<<"$report") properties yes)"
  fi
done
exit "$failed"
