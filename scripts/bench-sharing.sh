#!/usr/bin/env bash
# What sharing an index costs and what several processes get done on it:
# bench/sharing_bench builds an index of N entries with 16-byte keys, times
# finds and one-change commits on an exclusive handle against a handle opened
# for sharing (ns per call and the read and write system calls per call),
# then runs 1 writer process with 1, 4 and 8 reader processes for S seconds
# each (calls per second on each side, the calls refused as busy, the
# longest single call). The index goes to a new directory in the build tree,
# removed at the end.
#
#   scripts/bench-sharing.sh                     200,000 entries, 5 seconds a run
#   scripts/bench-sharing.sh 1000000 10 1,2,4,8  any size, seconds and reader counts
#
# KARVO_BENCH_BUILD names the build directory (default build-bench, Release).
# KARVO_BENCH_STRACE=1 adds the system calls of every kind (the lock calls
# among them) that the shared handle's calls make, counted by strace -c over
# a run of its calls alone at 20,000 entries (strace's own cost makes its
# times meaningless there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KARVO_BENCH_BUILD:-build-bench}
entries=${1:-200000}
seconds=${2:-5}
readers=${3:-1,4,8}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target sharing_bench >/dev/null
dir=$(mktemp -d "$build/sharing-XXXXXX")
trap 'rm -rf "$dir"' EXIT

echo "files on: $(df -T "$dir" | awk 'NR == 2 {print $2}'); $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/sharing_bench" --entries "$entries" --seconds "$seconds" --readers "$readers" --dir "$dir"

if [ "${KARVO_BENCH_STRACE:-0}" = 1 ]; then
  echo
  echo "system calls of the shared handle's calls alone (40,000 finds, a read transaction of 40,000, 2,000 adds and 2,000 deletes):"
  strace -f -c -o "$dir/strace.txt" "$build/bench/sharing_bench" --entries 20000 --changes 2000 --shared-only --dir "$dir" >/dev/null
  cat "$dir/strace.txt"
fi
