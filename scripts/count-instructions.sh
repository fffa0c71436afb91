#!/bin/sh
# Instructions per call of the hot paths, counted by callgrind: BTADDKEY
# (insertion), BTFINDKEY (a find of a present key) and BTGETNEXTINDEX (a
# scan step), each over N calls on an index of N 16-byte keys added in a
# scattered order. The counts are inclusive (lock, key fitting, engine,
# store) and do not depend on the machine's speed.
# Usage: scripts/count-instructions.sh [BUILD_DIR] [N]   (default build 10000)
set -eu
build=${1:-build}
n=${2:-10000}
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(cd "$build/src" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/host.c" <<'HOST'
#include <stdio.h>
#include <stdlib.h>
#include "karvo.h"
int main(int argc, char** argv) {
  const long n = atol(argv[2]);
  char key[17], out[17];
  if (BTCREATE(argv[1], 16, 0) != KARVO_TRUE || BTOPENINDEX(argv[1]) != KARVO_TRUE) return 2;
  for (long i = 0; i < n; ++i) {
    snprintf(key, sizeof key, "k%015ld", (i * 7919) % n);
    if (BTADDKEY(key, (int32_t)i) != KARVO_TRUE) return 3;
  }
  for (long i = 0; i < n; ++i) {
    snprintf(key, sizeof key, "k%015ld", (i * 104729) % n);
    if (BTFINDKEY(key) == -1) return 4;
  }
  if (BTGETFIRSTKEY(out) == -1) return 5;
  for (long i = 1; i < n; ++i)
    if (BTGETNEXTINDEX(out) == -1) return 6;
  BTCLOSEINDEX();
  return 0;
}
HOST
cc -O2 -I"$root/include" -o "$work/host" "$work/host.c" -L"$lib" -lkarvo -Wl,-rpath,"$lib"
# One run per export, collecting only inside it: the run's total is the
# export's inclusive count.
count() {
  LD_LIBRARY_PATH=$lib valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" \
    --toggle-collect="$1" "$work/host" "$work/$1.idx" "$n" 2>/dev/null
  awk '/^summary:/ {print $2}' "$work/$1.out"
}
add=$(count BTADDKEY)
find=$(count BTFINDKEY)
step=$(count BTGETNEXTINDEX)
echo "insertion $((add / n))  find $((find / n))  scan step $((step / (n - 1)))" \
  "(instructions per call, N=$n)"
