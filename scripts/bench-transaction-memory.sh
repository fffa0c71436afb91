#!/usr/bin/env bash
# Peak resident memory of one transaction of N adds against its budget:
# bench/transaction_memory adds N distinct 16-byte keys in random order to a
# new index under /usr/bin/time -v, first each add its own change (the node
# cache's share alone, no transaction), then all in one transaction at each
# budget given (karvo_set_transaction_budget). Prints the program's own
# steps (resident and peak memory after the adds, the commit and the close)
# and the peak resident set of the whole process. The index (about 47 bytes
# per entry) goes to a new directory in the build tree, removed at the end.
#
#   scripts/bench-transaction-memory.sh                  10,000,000 adds; budgets 64 and 16 MiB
#   scripts/bench-transaction-memory.sh 1000000 64 16 4  any count, any budgets in MiB
#
# KARVO_BENCH_BUILD names the build directory (default build-bench, Release);
# KARVO_BENCH_CACHE_MIB, when set, fixes the node cache budget
# (karvo_set_cache_budget) of every run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KARVO_BENCH_BUILD:-build-bench}
entries=${1:-10000000}
shift || true
budgets=("$@")
[ ${#budgets[@]} -gt 0 ] || budgets=(64 16)
cache=()
[ -n "${KARVO_BENCH_CACHE_MIB:-}" ] && cache=(--cache "$KARVO_BENCH_CACHE_MIB")

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target transaction_memory >/dev/null
program=$build/bench/transaction_memory

run() {
  local log
  log=$(mktemp)
  /usr/bin/time -v -o "$log" "$program" --entries "$entries" --dir "$build" "${cache[@]}" "$@"
  echo "  whole process: $(grep 'Maximum resident set size' "$log" | awk '{print $NF}') KiB peak resident," \
    "$(grep 'Elapsed (wall clock)' "$log" | awk '{print $NF}') elapsed"
  rm -f "$log"
  echo
}

echo "files on: $(df -T "$build" | awk 'NR == 2 {print $2}') ($(df "$build" | awk 'NR == 2 {print $1}'))"
echo
run --plain
for budget in "${budgets[@]}"; do
  run --budget "$budget"
done
