#!/usr/bin/env bash
# Times the karvo tool's long subcommands on one million entries (random
# 12-byte keys, in no order) and prints one line per subcommand: seconds and
# peak memory. Uses the tool of an existing build.
# Usage: tools/bench.sh [BUILD_DIR] [ENTRIES]   (defaults: build 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
karvo=$(pwd)/${1:-build}/tools/karvo
count=${2:-1000000}
[ -x "$karvo" ] || { echo "no karvo tool at $karvo; build it first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$out"
# Keys w0000000000 to w9999999999 from a fixed linear congruential sequence.
awk -v n="$count" 'BEGIN { x = 12345; for (i = 0; i < n; i++) {
  x = (x * 1103515245 + 12345) % 2147483648; printf "w%010d\t%d\n", x % 10000000000, i } }' > in.tsv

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
