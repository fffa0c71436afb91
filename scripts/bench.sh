#!/usr/bin/env bash
# Builds the benchmark (Release) and runs it: Karvo against LMDB, SQLite,
# Berkeley DB and std::multimap on one checked workload, then the cost of
# the primitives an operation is made of. Prints the machine first, so that
# the output says where it was measured.
#
#   scripts/bench.sh                 N = 1,000,000, both workloads, fastest of 3 runs
#   scripts/bench.sh --n 100000      any option of karvo_bench (see --help) instead
#   scripts/bench.sh --sweep --stores karvo,lmdb --unique-only
#
# The peer stores come from Debian's packages; when they are missing,
# scripts/install-deps.sh installs them. Nothing else is installed.
# KARVO_BENCH_BUILD names the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KARVO_BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 8)) && jobs=8

for p in libsqlite3-dev liblmdb-dev libdb-dev libcli11-dev; do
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
  set -- --repeat 3
  "$build/bench/karvo_bench" "$@"
  echo
  echo "== primitives"
  "$build/bench/karvo_bench" --header-sync --n 1000000
else
  "$build/bench/karvo_bench" "$@"
fi
