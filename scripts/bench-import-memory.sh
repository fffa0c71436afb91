#!/usr/bin/env bash
# Peak memory and time of karvo import, import --append and the batches as
# the input grows: for each count of lines, random 12-byte keys in no order
# (a fixed linear congruential sequence), one line per measurement with the
# seconds and the peak resident memory (/usr/bin/time). The add batch takes
# the first million lines at every size. Uses the tool of an existing build;
# its work directory (a new one under TMPDIR or /tmp, removed at the end)
# needs about 100 bytes per line free.
# Usage: scripts/bench-import-memory.sh [BUILD_DIR] [LINES...]
#        (defaults: build 1000000 10000000)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=$(pwd)/scripts/bench-keys.sh
karvo=$(pwd)/${1:-build}/tools/karvo
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 10000000)
[ -x "$karvo" ] || { echo "no karvo tool at $karvo; build it first" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/karvo-memory.XXXXXX")
trap 'rm -rf "$out"' EXIT
cd "$out"

timed() {
  /usr/bin/time -f "  %e s  %M KB peak  karvo $*" "$karvo" "$@" > /dev/null
}
for n in "${counts[@]}"; do
  "$keys" "$n" > in.tsv
  echo "$n lines, $(wc -c < in.tsv) bytes of input"
  timed import big.idx in.tsv --key-length 12
  echo "  index file: $(wc -c < big.idx) bytes"
  # The same lines again, merged with the index's own by a rebuild (refused
  # as soon as the count passes what one file holds).
  timed import big.idx in.tsv --append || echo "  (refused: the index would be full)"
  cut -f1 in.tsv > keys.txt
  timed find big.idx --batch keys.txt
  rm -f big.idx keys.txt
  timed create small.idx --key-length 12
  head -n 1000000 in.tsv > some.tsv
  timed add small.idx --batch some.tsv
  rm -f small.idx some.tsv in.tsv
done
