#!/usr/bin/env bash
# Prints N lines KEY<TAB>RECORD for the tool's benchmarks: keys w0000000000
# to w9999999999 from a fixed linear congruential sequence (random, in no
# order, the same on every run), records 0 to N - 1. One generator, so that
# the benchmarks' figures are of the same keys.
# Usage: scripts/bench-keys.sh N
set -euo pipefail
awk -v n="${1:?usage: scripts/bench-keys.sh N}" 'BEGIN { x = 12345; for (i = 0; i < n; i++) {
  x = (x * 1103515245 + 12345) % 2147483648; printf "w%010d\t%d\n", x % 10000000000, i } }'
