#!/usr/bin/env bash
# Formats the C and C++ sources of the repository with clang-format 14 and
# the repository's .clang-format: those of src, tools, tests, include, bench,
# fuzz, examples, windows and python that git tracks.
#
#   scripts/format.sh            formats them in place
#   scripts/format.sh --check    changes nothing; lists each file whose
#                                formatting differs and exits 1 if any does
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

# Version 14 exactly: another version lays some lines out differently.
format=clang-format-14
command -v "$format" >/dev/null || {
  echo "scripts/format.sh: $format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

mapfile -t files < <(git ls-files -- src tools tests include bench fuzz examples windows python |
  grep -E '\.(c|cc|cpp|h|hpp)$')

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 "$format" -i --style=file
  exit 0
fi

differ=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    differ=1
  fi
done
if ((differ)); then
  echo "scripts/format.sh: the files above differ from .clang-format; scripts/format.sh formats them" >&2
fi
exit "$differ"
