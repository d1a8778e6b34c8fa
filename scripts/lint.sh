#!/usr/bin/env bash
# lint.sh: the habits the test command keeps, over the files git tracks or
# would track (untracked ones included, ignored ones not):
#   the C and C++ sources: clang-format --dry-run -Werror, against the
#     committed .clang-format;
#   the shell scripts (*.sh, and any file whose first line runs sh or
#     bash): shellcheck, from the project's root, where .shellcheckrc lets
#     it follow the source= directives.
# Fails on the first tool that finds anything, and says how to fix it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
for tool in git clang-format shellcheck; do
  command -v "$tool" >/dev/null || {
    echo "lint.sh: $tool is missing (scripts/install-deps.sh test)" >&2
    exit 2
  }
done

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard)

sources=()
scripts=()
for f in "${files[@]}"; do
  case "$f" in
    *.cpp | *.h | *.c | *.cc) sources+=("$f") ;;
    *.sh) scripts+=("$f") ;;
    *) if head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then scripts+=("$f"); fi ;;
  esac
done

clang-format --dry-run -Werror "${sources[@]}" || {
  echo "lint.sh: clang-format: run clang-format -i on the files above" >&2
  exit 1
}
shellcheck "${scripts[@]}" || {
  echo "lint.sh: shellcheck found the problems above" >&2
  exit 1
}
echo "lint: clang-format clean over ${#sources[@]} sources, shellcheck clean over ${#scripts[@]} scripts"
