#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config python3 binutils
  python3-setuptools python3-wheel python3-venv   # pip install ./python (its test)
  python3-dev                 # the compiled Python module (Python.h)
  python3-lmdb wamerican      # python/bench/compare.py: the peer and the word list
  libgtest-dev libgmock-dev   # tests
  libbenchmark-dev            # bench/
  libsqlite3-dev liblmdb-dev libdb-dev   # the peer stores bench/ compares with
  libabsl-dev                 # bench/: absl::btree_multimap, the in-memory bound
  strace                      # the system-call count in docs/performance.md
  libcli11-dev                # the command-line tool
  help2man man-db             # its manual page, made from its help, and man to check it
  dpkg-dev lintian            # the Debian packages (scripts/package.sh) and their check
  clang libclang-rt-dev       # fuzz/ (libFuzzer and its sanitizers)
  clang-tidy-14 clang-format-14   # scripts/lint.sh, scripts/format.sh (the version their settings are for)
  db-util lmdb-utils graphviz # its tests: db_load/db_dump, mdb_load/mdb_dump, dot
  g++-mingw-w64-i686 g++-mingw-w64-x86-64   # Karvo.dll (scripts/test-windows.sh)
  wine wine64 wine32:i386                   # runs the Windows host program
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # wine32 is an i386 package: dpkg must know that architecture first.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
