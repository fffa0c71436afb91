#!/usr/bin/env bash
# Cross-builds Karvo.dll for 32-bit and 64-bit Windows (build-win32/,
# build-win64/), runs the Windows host program under Wine and checks that
# the index files it writes are byte for byte those of the Linux build, and
# that each side reads and changes the other's files alike. Installs nothing:
# scripts/install-deps.sh brings the MinGW-w64 toolchains and Wine.
# Ends with one PASS or FAILED line; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# KARVO_WINDOWS_JOBS: the build jobs run at once (default: the number of
# processors, at most 8).
jobs=${KARVO_WINDOWS_JOBS:-$(nproc 2>/dev/null || echo 2)}
((jobs > 8)) && jobs=8
# The Linux build it compares with; scripts/test.sh passes its own plain
# build so that it is not built twice.
linux_dir=${KARVO_LINUX_BUILD_DIR:-build-winlinux}
started=$SECONDS

fail() {
  echo "Windows DLL under Wine: FAILED: $*"
  exit 1
}

# Runs a build step silently, showing its output only when it fails.
quiet() {
  local output
  if ! output=$("$@" 2>&1); then
    printf '%s\n' "$output" | tail -40
    return 1
  fi
}

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump \
            wine wineserver cmake; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run ./scripts/install-deps.sh)"
done

echo "-- building: Linux ($linux_dir), Windows 32-bit and 64-bit"
quiet cmake -S . -B "$linux_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo || fail "configuring the Linux build"
quiet cmake --build "$linux_dir" -j "$jobs" --target karvo_scenario_host karvo_verify_file karvo_example \
  || fail "Linux build"
for bits in 32 64; do
  arch=i686
  [ "$bits" = 64 ] && arch=x86_64
  quiet cmake -S . -B "build-win$bits" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" || fail "configuring the $bits-bit cross-build"
  quiet cmake --build "build-win$bits" -j "$jobs" \
    --target karvo_test_host karvo_file_check karvo_sharing_host karvo_verify_file karvo_example \
    || fail "$bits-bit cross-build"
  # The C++ wrapper compiles for a Windows host too, whose exports are stdcall
  # on 32 bits.
  quiet "$arch-w64-mingw32-g++-posix" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I include \
    -x c++ include/karvo.hpp || fail "include/karvo.hpp for $bits-bit Windows"
done
built=$SECONDS

# The export table holds the thirteen names and the handle interface and
# nothing else, and the DLL needs only system DLLs (the C++ runtime is linked
# in).
expected_exports="BTADDKEY BTCLOSEINDEX BTCREATE BTDELETEKEY BTFINDKEY BTGETFIRSTKEY BTGETLASTKEY \
BTGETNEXTINDEX BTGETNEXTKEY BTGETPREVIOUSINDEX BTGETPREVIOUSKEY BTOPENINDEX WEP karvo_add \
karvo_begin karvo_begin_read karvo_bulk_build karvo_close karvo_commit karvo_create karvo_cursor_close \
karvo_cursor_delete karvo_cursor_entry karvo_cursor_move karvo_cursor_open karvo_cursor_read karvo_delete \
karvo_error_detail karvo_find \
karvo_info karvo_last_error karvo_open karvo_rollback karvo_set_cache_budget \
karvo_set_transaction_budget karvo_status_message"
for bits in 32 64; do
  dll="build-win$bits/src/Karvo.dll"
  dump=$(x86_64-w64-mingw32-objdump -p "$dll")
  names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' \
          | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$names" = "$expected_exports" ] || fail "$dll exports: $names"
  imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$imports" = "KERNEL32.dll msvcrt.dll" ] || fail "$dll imports $imports"
  echo "-- $dll: the thirteen exports and the handle interface, imports $imports"
done

work=$(mktemp -d)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine stores Windows file names in the Unix locale's character set: without
# a UTF-8 locale a name such as "caf\xE9.idx" has no Unix form at all.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Every Wine run is bounded, so a hang fails the check instead of the CI job.
on_wine() { timeout 300 wine "$@" </dev/null; }

timeout 300 wineboot --init </dev/null >/dev/null 2>&1 || fail "Wine could not set up a prefix"
wineserver -w
# One server for every run below, started here: the runs under a file size
# limit must not be the ones that start it (it writes the registry at exit).
wineserver -p
wine_started=$SECONDS
echo "-- Wine prefix ready in $((wine_started - built)) s"

linux_host="$root/$linux_dir/windows/karvo_scenario_host"
verify="$root/$linux_dir/windows/karvo_verify_file"
run="$work/run"
mkdir -p "$run"
cd "$run"

# The same scenario on each platform writes the same file.
"$linux_host" build linux.idx || fail "scenario on Linux"
"$linux_host" list linux.idx linux.txt || fail "listing on Linux"
cp linux.idx changed-linux.idx
"$linux_host" change changed-linux.idx || fail "changes on Linux"
for bits in 32 64; do
  host="$root/build-win$bits/windows/karvo_test_host.exe"
  w="win$bits"
  on_wine "$host" build "$w.idx" || fail "scenario on Windows $bits-bit"
  cmp linux.idx "$w.idx" || fail "$w.idx differs from the Linux file"

  # Each side lists the other's file as it lists its own.
  "$linux_host" list "$w.idx" "linux-lists-$w.txt" || fail "Linux listing $w.idx"
  cmp linux.txt "linux-lists-$w.txt" || fail "Linux lists $w.idx differently"
  on_wine "$host" list linux.idx "$w-lists-linux.txt" || fail "Windows $bits-bit listing linux.idx"
  cmp linux.txt "$w-lists-linux.txt" || fail "Windows $bits-bit lists linux.idx differently"

  # The Windows host changes a Linux file as Linux does.
  cp linux.idx "changed-$w.idx"
  on_wine "$host" change "changed-$w.idx" || fail "changes on Windows $bits-bit"
  cmp changed-linux.idx "changed-$w.idx" || fail "changed-$w.idx differs from the Linux result"

  # The Windows verifier finds the Linux files sound, as the Linux one finds
  # the Windows files (below).
  on_wine "$root/build-win$bits/windows/karvo_verify_file.exe" linux.idx changed-linux.idx \
    | tr -d '\r' >"$w-verifies-linux.txt" || fail "Windows $bits-bit verifier on the Linux files"

  # What only Windows has: share modes, ANSI names, unloading, process exit,
  # and the Win32 file functions on their own.
  mkdir "only-$w" "files-$w"
  (cd "only-$w" && on_wine "$host" windows) || fail "Windows $bits-bit checks"
  (cd "files-$w" && on_wine "$root/build-win$bits/windows/karvo_file_check.exe") \
    || fail "Windows $bits-bit file functions"

  # Two processes share one index: one writes, the other reads (and holds,
  # and is killed) between its calls; the file is sound afterwards.
  mkdir "sharing-$w"
  (cd "sharing-$w" && on_wine "$root/build-win$bits/windows/karvo_sharing_host.exe") \
    || fail "Windows $bits-bit sharing between two processes"
  "$verify" "sharing-$w/shared.idx" >/dev/null || fail "sharing-$w/shared.idx is not sound"

  # A full disk: under a file size limit adds fail once the file cannot
  # grow, and lose nothing; without it the index takes adds again. With
  # 12 KiB the add that fails has had one of the two blocks it needs, and
  # the file is cut back; with 64 KiB it gets none.
  for kib in 12 64; do
    full="full-$w-$kib"
    mkdir "$full"
    filled=$(cd "$full" && ulimit -f "$kib" && trap '' XFSZ && on_wine "$host" fill full.idx | tr -d '\r') \
      || fail "Windows $bits-bit filling $kib KiB"
    added=${filled%% *}
    (cd "$full" && on_wine "$host" refill full.idx "$added") || fail "Windows $bits-bit after a full disk"
    "$verify" "$full/full.idx" >/dev/null || fail "$full/full.idx is not sound"
    echo "-- Windows $bits-bit: $kib KiB full after $added entries (${filled#* } bytes), none lost"
  done

  # The header's declarations, linked through the import library.
  mkdir "example-$w"
  cp "$root/build-win$bits/examples/karvo_example.exe" "$root/build-win$bits/src/Karvo.dll" \
    "example-$w/"
  (cd "example-$w" && on_wine ./karvo_example.exe example.idx | tr -d '\r' >output.txt) \
    || fail "example host on Windows $bits-bit"
done
echo "-- scenario: the Linux and Windows files are byte-identical and list alike"

mkdir example-linux
(cd example-linux && "$root/$linux_dir/examples/karvo_example" example.idx >output.txt) \
  || fail "example host on Linux"
for bits in 32 64; do
  cmp example-linux/output.txt "example-win$bits/output.txt" \
    || fail "the example prints differently on Windows $bits-bit"
  cmp example-linux/example.idx "example-win$bits/example.idx" \
    || fail "the example's index differs on Windows $bits-bit"
done

"$verify" linux.idx win32.idx win64.idx changed-linux.idx changed-win32.idx changed-win64.idx \
  || fail "the verifier found faults"
for bits in 32 64; do
  # The same findings, entry counts and heights on both sides.
  "$verify" linux.idx changed-linux.idx | cmp - "win$bits-verifies-linux.txt" \
    || fail "the Windows $bits-bit verifier reports the Linux files differently"
done
echo "-- verifiers: both sides find every file sound, with the same counts"

echo "-- times: build $((built - started)) s, Wine start $((wine_started - built)) s," \
     "runs $((SECONDS - wine_started)) s"
echo "Windows DLL under Wine: PASS (32-bit and 64-bit, $((SECONDS - started)) s)"
