#!/usr/bin/env bash
# Builds the Debian packages libkarvo1, libkarvo-dev, karvo-tools and
# python3-karvo with CPack's DEB generator and leaves them in OUTDIR:
#
#   scripts/package.sh OUTDIR
#
# It builds in its own directory (KARVO_PACKAGE_BUILD_DIR, relative to the
# top of the repository; default build-package), with Debian's compiler and
# linker flags (dpkg-buildflags, all hardening), the paths of this machine
# mapped out of the binaries, and SOURCE_DATE_EPOCH (unless set) from the
# time of the checked-out commit, so that two builds of one commit give the
# same packages.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: scripts/package.sh OUTDIR" >&2
  exit 2
fi
case $1 in
  /*) outdir=$1 ;;
  *) outdir=$PWD/$1 ;;
esac
cd "$(dirname "$0")/.."
build=${KARVO_PACKAGE_BUILD_DIR:-build-package}

# What the build needs, as a command and the Debian package that brings it.
required=(
  cmake:cmake g++:g++ python3:python3 readelf:binutils gzip:gzip
  dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-buildflags:dpkg-dev help2man:help2man
)
missing=()
for entry in "${required[@]}"; do
  command -v "${entry%%:*}" >/dev/null 2>&1 || missing+=("${entry#*:}")
done
# The tool is built with CLI11's headers, the Python module with Python's.
for dev in libcli11-dev python3-dev; do
  if command -v dpkg-query >/dev/null 2>&1 &&
     ! dpkg-query -W -f='${Status}' $dev 2>/dev/null | grep -q "install ok installed"; then
    missing+=($dev)
  fi
done
if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "scripts/package.sh: the Debian packages ${missing[*]} are missing." >&2
  echo "Install them with: apt-get install ${missing[*]}" >&2
  echo "(or run scripts/install-deps.sh, which installs everything the build and tests need)" >&2
  exit 2
fi

# The same bytes from the same commit: one time for every time stamp, one
# locale and time zone for the manual page's date, fixed file modes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

mkdir -p "$build" "$outdir"
build_abs=$(cd "$build" && pwd)
# Debian's flags; its CPPFLAGS go with both compilers, as CMake reads no
# CPPFLAGS. dpkg-buildflags maps the source directory to "."; the build
# directory is mapped too, wherever it is.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
prefix_map="-ffile-prefix-map=$build_abs=."
export CFLAGS="$CFLAGS $CPPFLAGS $prefix_map"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS $prefix_map"
export LDFLAGS

jobs=$(nproc 2>/dev/null || echo 2)
# Build type None: the flags above and nothing else. Only what the packages
# hold is built (no tests, no benchmark, no fuzz drivers).
# The Python module is built for Debian's python3, whatever else is on PATH.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DKARVO_DEBIAN_PACKAGES=ON -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "$jobs" --target karvo karvo_cli karvo_manpage karvo_python

rm -f "$build"/cpack/*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
debs=("$build"/cpack/*.deb)
cp "${debs[@]}" "$outdir"/
for deb in "${debs[@]}"; do
  echo "$outdir/$(basename "$deb")"
done
