#!/usr/bin/env bash
# Times additions and look-ups in an index whose blocks lie past 4 GiB, next
# to the same work in an index that starts at block 2, and fills an index up
# to the last block a file can have. The large indexes are sparse: a new
# index is given an empty root at a high block (python3 patches rootNode and
# nextNewNode, truncate(1) leaves the blocks below it a hole), so the test
# needs next to no disk. Prints one line per run: seconds and peak memory
# (/usr/bin/time), then the file's length and the disk it really uses.
# Usage: scripts/bench-large.sh [BUILD_DIR] [ENTRIES]   (defaults: build 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=$(pwd)/scripts/bench-keys.sh
karvo=$(pwd)/${1:-build}/tools/karvo
count=${2:-1000000}
[ -x "$karvo" ] || { echo "no karvo tool at $karvo; build it first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$out"
"$keys" "$count" > in.tsv
cut -f1 in.tsv > keys.txt

# A new index of 12-byte keys whose empty root is block $2.
make_index() {
  "$karvo" create "$1" --key-length 12
  if [ "$2" -gt 2 ]; then
    truncate -s $(($2 * 1024)) "$1"
    python3 - "$1" "$2" <<'EOF'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(8)
    f.write(struct.pack("<ii", int(sys.argv[2]), int(sys.argv[2]) + 1))
EOF
  fi
}

timed() {
  /usr/bin/time -f "%e s  %M KB peak  karvo $*" "$karvo" "$@" > /dev/null
}

sizes() {
  echo "  file $(stat -c %s "$1") bytes, $(($(stat -c %b "$1") * $(stat -c %B "$1"))) on disk"
}

echo "$count entries, 12-byte keys"
for start in 2 4194300; do
  echo "root at block $start (byte offset $(((start - 1) * 1024)))"
  make_index "s$start.idx" "$start"
  timed add "s$start.idx" --batch in.tsv
  sizes "s$start.idx"
  timed find "s$start.idx" --batch keys.txt
done

# Twenty thousand blocks below the last one: the batch fills them and stops
# at the first addition that needs a block more, with "the index is full".
last=2147483646
start=$((last - 20000))
echo "root at block $start, 20000 blocks below the last"
make_index full.idx "$start"
set +e
/usr/bin/time -f "%e s  %M KB peak  karvo add full.idx --batch in.tsv" \
  "$karvo" add full.idx --batch in.tsv > full.out 2> full.err
status=$?
set -e
grep -v 'karvo add full.idx' full.err | sed 's/^/  /'
grep 'karvo add full.idx' full.err
echo "  exit status $status after $(wc -l < full.out) added lines"
sizes full.idx
timed find full.idx --batch keys.txt || true
