#!/usr/bin/env bash
# Times the karvo tool's long subcommands on one million entries (random
# 12-byte keys, in no order) and prints one line per subcommand: seconds and
# peak memory. Then the batches against the same work through the C exports
# (karvo_bench_exports), import --append of 10% and 100% more, and the
# salvage of a damaged index by repair --scan. Uses the tool of an existing
# build; python3 breaks the index for the salvage case.
# Usage: scripts/bench-tool.sh [BUILD_DIR] [ENTRIES]   (defaults: build 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=$(pwd)/scripts/bench-keys.sh
karvo=$(pwd)/${1:-build}/tools/karvo
exports=$(pwd)/${1:-build}/tools/karvo_bench_exports
count=${2:-1000000}
[ -x "$karvo" ] || { echo "no karvo tool at $karvo; build it first" >&2; exit 2; }
[ -x "$exports" ] || { echo "no karvo_bench_exports at $exports; build it first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$out"
"$keys" "$count" > in.tsv

timed() {
  /usr/bin/time -f "%e s  %M KB peak  karvo $*" "$karvo" "$@" > /dev/null
}
echo "$count entries, $(wc -c < in.tsv) bytes of input"
timed import big.idx in.tsv --key-length 12
echo "index file: $(wc -c < big.idx) bytes"
timed check big.idx
timed stat big.idx
timed export big.idx
timed export big.idx --format dump
timed list big.idx
timed repair big.idx --output copy.idx
timed repair big.idx --output scanned.idx --scan
LC_ALL=C sort -t "$(printf '\t')" -k1,1 -s in.tsv > sorted.tsv
timed import sorted.idx sorted.tsv --key-length 12

# Batches: one process for a million look-ups, additions, deletions, against
# one export call per line in one process. The additions go into a copy of
# the index (in.tsv's keys once more), the deletions take them out again.
timed_exports() {
  /usr/bin/time -f "%e s  %M KB peak  exports $*" "$exports" "$@" > /dev/null
}
echo "-- batches of $count lines, against the exports"
cp big.idx batch.idx
cp big.idx exports.idx
timed find batch.idx --batch in.tsv
timed_exports find exports.idx in.tsv
timed add batch.idx --batch in.tsv
timed_exports add exports.idx in.tsv
timed delete batch.idx --batch in.tsv
timed_exports delete exports.idx in.tsv

# import --append of 10% and 100% more (new keys: each one a key of the
# index with "x" after it, so they fall all over the tree), and the same
# added one by one through the library for comparison.
echo "-- import --append into the $count-entry index"
awk -F '\t' -v n="$count" 'NR <= n / 10 { print $1 "x\t" $2 }' in.tsv > tenth.tsv
awk -F '\t' '{ print $1 "x\t" $2 }' in.tsv > whole.tsv
cp big.idx append10.idx
timed import append10.idx tenth.tsv --append
cp big.idx append100.idx
timed import append100.idx whole.tsv --append
cp big.idx adds10.idx
timed add adds10.idx --batch tenth.tsv
cp big.idx adds100.idx
timed add adds100.idx --batch whole.tsv
# Near the share where --append changes from the library to a rebuild (1/32).
for share in 16 32 64; do
  head -n $((count / share)) tenth.tsv > part.tsv
  cp big.idx "append$share.idx"
  timed import "append$share.idx" part.tsv --append
  cp big.idx "adds$share.idx"
  timed add "adds$share.idx" --batch part.tsv
done

# Salvage: 104,334 keys (10 bytes), root child 1 sent outside the file and
# one leaf's count set to 255; repair --scan takes every other entry.
echo "-- repair --scan of a damaged 104,334-entry index"
head -n 104334 in.tsv | cut -c1-10 | awk -F '\t' '{ print $1 "\t" NR }' > words.tsv
"$karvo" import words.idx words.tsv --key-length 10 > /dev/null
python3 - <<'EOF'
data = bytearray(open("words.idx", "rb").read())
root = int.from_bytes(data[8:12], "little")
entry = 10 + 8
child1 = (root - 1) * 1024 + 1 + 1 * entry
data[child1:child1 + 4] = (99999).to_bytes(4, "little")
smashed = 2 + 500  # a leaf: the bulk build writes the leaves first
print(f"smashed leaf {smashed} held {data[(smashed - 1) * 1024]} entries")
data[(smashed - 1) * 1024] = 255
open("broken.idx", "wb").write(data)
EOF
"$karvo" repair broken.idx --output tree-only.idx | head -n 1
"$karvo" repair broken.idx --output salvaged.idx --scan | head -n 1
