#!/usr/bin/env bash
# Builds the benchmark (Release) and runs it: Karvo against LMDB, SQLite,
# Berkeley DB, std::multimap and absl::btree_multimap on one checked
# workload, then the same writing phases with every change flushed to the
# disk (Karvo with KARVO_SYNC=1, LMDB with its syncs, SQLite with
# synchronous=FULL), then each writing phase in one transaction of every
# store (Karvo's karvo_begin/karvo_commit on a handle, one LMDB write
# transaction, one SQLite transaction), then a durable transaction of 1,000
# changes (KARVO_OPEN_DURABLE, LMDB's syncs, SQLite FULL) against the same
# changes committed one by one, then the cost of the primitives an operation
# is made of. Prints the machine first, so that the output says where it was
# measured.
#
#   scripts/bench-stores.sh             N = 10,000, 200,000 and 1,000,000, both workloads,
#                                       fastest of 3 runs; then the sync run at N = 10,000
#   scripts/bench-stores.sh --n 100000  any option of karvo_bench (see --help) instead
#   scripts/bench-stores.sh --sync --n 10000 --repeat 3   the sync run alone
#   scripts/bench-stores.sh --sweep --stores karvo --unique-only
#   scripts/bench-stores.sh --transactions --sizes 10000,200000,1000000 --repeat 3
#   scripts/bench-stores.sh --transactions --sync --n 1000 --repeat 5
#
# KARVO_BENCH_SIZES names the sizes of the default run (default
# 10000,200000,1000000), KARVO_BENCH_SYNC_N the N of its sync run
# (default 10000; 0 leaves the sync run out), KARVO_BENCH_TX_SIZES the sizes
# of its transaction run (default the same as KARVO_BENCH_SIZES; 0 leaves it
# out) and KARVO_BENCH_DURABLE_N the changes of its durable transaction
# (default 1000; 0 leaves it out).
#
# The peer stores come from Debian's packages; when they are missing,
# scripts/install-deps.sh installs them. Nothing else is installed.
# KARVO_BENCH_BUILD names the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KARVO_BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 8)) && jobs=8

for p in libsqlite3-dev liblmdb-dev libdb-dev libabsl-dev libcli11-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    ./scripts/install-deps.sh
    break
  fi
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target karvo_bench >/dev/null

echo "== machine"
echo "cpu:      $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cpus"
echo "memory:   $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "system:   $(uname -sr), $(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}")"
echo "compiler: $(c++ --version | head -n1)"
echo "files on: $(df -T "$build" | awk 'NR == 2 {print $2}') ($(df "$build" | awk 'NR == 2 {print $1}'))"
echo

if (($# == 0)); then
  "$build/bench/karvo_bench" --sizes "${KARVO_BENCH_SIZES:-10000,200000,1000000}" --repeat 3
  sync_n=${KARVO_BENCH_SYNC_N:-10000}
  if ((sync_n > 0)); then
    echo
    echo "== every change flushed to the disk"
    "$build/bench/karvo_bench" --sync --n "$sync_n" --repeat 3
  fi
  tx_sizes=${KARVO_BENCH_TX_SIZES:-${KARVO_BENCH_SIZES:-10000,200000,1000000}}
  if [ "$tx_sizes" != 0 ]; then
    echo
    echo "== each writing phase in one transaction"
    "$build/bench/karvo_bench" --transactions --sizes "$tx_sizes" --repeat 3
  fi
  durable_n=${KARVO_BENCH_DURABLE_N:-1000}
  if ((durable_n > 0)); then
    echo
    echo "== one durable transaction of each writing phase"
    "$build/bench/karvo_bench" --transactions --sync --n "$durable_n" --repeat 5
  fi
  echo
  echo "== primitives"
  "$build/bench/karvo_bench" --header-sync --n 1000000
else
  "$build/bench/karvo_bench" "$@"
fi
