#!/usr/bin/env bash
# Builds the library and the karvo tool, then shows what they do on the
# bundled sample: the names of the numbers 1 to 1000, in shuffled order, each
# with its number as the record number.
# KARVO_BUILD_DIR picks the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KARVO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target karvo_cli >/dev/null
karvo=$(pwd)/$build/tools/karvo
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp tools/sample/numbers.tsv "$out"
cd "$out"
index=numbers.idx

run() {
  local shown="\$ karvo" a
  for a in "$@"; do
    if [[ $a == *" "* ]]; then shown+=" \"$a\""; else shown+=" $a"; fi
  done
  echo "$shown"
  "$karvo" "$@" 2>&1 || echo "(exit status $?)"
  echo
}
run import "$index" numbers.tsv --key-length 28
run find "$index" "forty-two"
run find "$index" "forty-two hundred"
run list "$index" --from "nine hundred ninety" --limit 4
run list "$index" --before "five" --reverse --limit 3
run add "$index" "forty-two" 4242
run find "$index" "forty-two" --all
run stat "$index"
run check "$index"
