#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh and uses them as a user
# of each would, without installing anything on this machine:
#
#   packages_test.sh WORKDIR
#
# In WORKDIR: debs/ the packages, root/ all four unpacked with dpkg -x.
# It checks which package holds which file (each file in one package), that
# each package depends on the packages of the shared libraries its programs
# link, then in root/ builds a C host against libkarvo-dev through
# pkg-config and a C++ host through find_package(karvo) and runs them, runs
# the tool, renders its manual page, runs the completion against it, and
# imports the Python module with nothing but the packaged files on its
# paths. lintian must find no error in any package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
debs=$work/debs
root=$work/root

"$repo/scripts/package.sh" "$debs" >"$work/package.log" 2>&1 || {
  cat "$work/package.log"
  exit 1
}

arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(Karvo VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
libdir=usr/lib/$ma
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# package | files it must hold (paths below /)
contents=(
  "libkarvo1|$libdir/libkarvo.so.1 $libdir/libkarvo.so.$version"
  "libkarvo-dev|usr/include/karvo.h usr/include/karvo.hpp $libdir/libkarvo.so
     $libdir/pkgconfig/karvo.pc $libdir/cmake/karvo/karvo-config.cmake
     $libdir/cmake/karvo/karvo-targets.cmake"
  "karvo-tools|usr/bin/karvo usr/share/man/man1/karvo.1.gz usr/share/bash-completion/completions/karvo"
  "python3-karvo|usr/lib/python3/dist-packages/karvo/__init__.py
     usr/lib/python3/dist-packages/karvo/__init__.pyi usr/lib/python3/dist-packages/karvo/py.typed
     usr/lib/python3/dist-packages/karvo/$(PATH=/usr/bin:/bin python3 -c 'import sysconfig; print("_karvo" + sysconfig.get_config_var("EXT_SUFFIX"))')"
)
for row in "${contents[@]}"; do
  package=${row%%|*}
  deb=$debs/${package}_${version}_${arch}.deb
  if [[ ! -f $deb ]]; then
    fail "no $(basename "$deb")"
    continue
  fi
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' >"$work/$package.files"
  for path in ${row#*|} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
    grep -qx "$path" "$work/$package.files" || fail "$package does not hold /$path"
  done
  dpkg -x "$deb" "$root"
done
dups=$(cat "$work"/*.files | sort | uniq -d)
[[ -z $dups ]] || fail "files in more than one package: $dups"

# Depends: the package of every shared library a program in the package
# links (found on this machine, or one of ours), and the packages of this
# build that each needs.
depends_on() {
  local deb=$1 name=$2
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | grep -qx "$name"
}
for deb in "$debs"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  while read -r file; do
    [[ -f $root/$file && ! -L $root/$file ]] || continue
    objdump -p "$root/$file" >/dev/null 2>&1 || continue # not an ELF file
    for needed in $(objdump -p "$root/$file" | awk '$1 == "NEEDED" {print $2}'); do
      if [[ $needed == libkarvo.so.1 ]]; then
        owner=libkarvo1
      else
        owner=$(dpkg -S "*/$ma/$needed" 2>/dev/null | sed -n '1s/[:,].*//p' || true)
      fi
      [[ -n $owner ]] || { fail "$package: /$file needs $needed, which no package on this machine holds"; continue; }
      depends_on "$deb" "$owner" || fail "$package: /$file needs $needed from $owner, not in Depends"
    done
  done <"$work/$package.files"
done
dpkg-deb -f "$debs/karvo-tools_${version}_${arch}.deb" Recommends | grep -qw bash-completion ||
  fail "karvo-tools does not recommend bash-completion, whose loader reads its completion"
for need in "libkarvo-dev libkarvo1" "python3-karvo libkarvo1" "python3-karvo python3"; do
  read -r package dependency <<<"$need"
  depends_on "$(ls "$debs/$package"_*.deb)" "$dependency" || fail "$package does not depend on $dependency"
done
dpkg-deb -f "$debs/libkarvo-dev_${version}_${arch}.deb" Depends | grep -q "libkarvo1 (= $version)" ||
  fail "libkarvo-dev does not depend on libkarvo1 of its own version"
# The symbols file names exactly what the library exports.
symbols=$(dpkg-deb --ctrl-tarfile "$debs/libkarvo1_${version}_${arch}.deb" | tar -xO ./symbols |
          awk '/^ / {sub(/@.*/, "", $1); print $1}' | sort)
exported=$(nm -D --defined-only "$root/$libdir/libkarvo.so.1" | awk '$2 == "T" {print $3}' | sort)
[[ $symbols == "$exported" ]] || fail "symbols file [${symbols//$'\n'/ }] differs from the exports [${exported//$'\n'/ }]"

# A C host through pkg-config, against the packaged files only: the .pc names
# /usr, and the unpacked tree stands in for it as a sysroot.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/karvo.pc" ||
  fail "karvo.pc does not name its prefix /usr: $(head -1 "$root/$libdir/pkgconfig/karvo.pc")"
flags=$(PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
        pkg-config --cflags --libs karvo)
${CC:-cc} -std=c99 -Wall -Wextra -Werror -I"$repo/tests" "$repo/tests/c/c_header_host.c" $flags -o "$work/c_host"
needed=$(objdump -p "$work/c_host")
grep -q "NEEDED *libkarvo.so.1$" <<<"$needed" || fail "the C host does not link libkarvo.so.1"
loaded=$(LD_LIBRARY_PATH=$root/$libdir ldd "$work/c_host" | awk '$1 == "libkarvo.so.1" {print $3}')
[[ $loaded == "$root/$libdir/libkarvo.so.1" ]] || fail "the C host loads libkarvo.so.1 from \"$loaded\""
LD_LIBRARY_PATH=$root/$libdir "$work/c_host" "$work/c_host.idx" || fail "the C host failed"
echo "C host: pkg-config karvo: $flags"

# The C++17 host through the CMake package (find_package(karvo)).
if ! cmake -S "$repo/tests/wrapper/install_host" -B "$work/cmake_host" -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
       -DHOST_SOURCE="$repo/tests/wrapper/cxx17_host.cpp" >"$work/cmake_host.log" 2>&1 ||
   ! cmake --build "$work/cmake_host" >>"$work/cmake_host.log" 2>&1; then
  cat "$work/cmake_host.log"
  fail "the CMake package does not build the C++ host"
else
  grep -qx "karvo_DIR:PATH=$root/$libdir/cmake/karvo" "$work/cmake_host/CMakeCache.txt" ||
    fail "find_package(karvo) found $(grep '^karvo_DIR' "$work/cmake_host/CMakeCache.txt")"
  LD_LIBRARY_PATH=$root/$libdir "$work/cmake_host/host" "$work/cmake_host.idx" || fail "the C++ host failed"
fi

# The tool, its manual page and its completion.
tool=$root/usr/bin/karvo
shown=$("$tool" --version)
[[ $shown == "karvo $version" ]] || fail "karvo --version prints \"$shown\""
"$tool" create "$work/tool.idx" --key-length 8 && "$tool" add "$work/tool.idx" pear 3 &&
  [[ $("$tool" find "$work/tool.idx" pear) == 3 ]] || fail "the packaged karvo cannot add and find"
bash "$repo/tests/packaging/manpage_test.sh" "$tool" "$root/usr/share/man/man1/karvo.1.gz" || fail "manual page"
bash "$repo/tests/packaging/completion_test.sh" "$tool" "$root/usr/share/bash-completion/completions/karvo" ||
  fail "completion"

# The Python module, with only the packaged files on its paths: -S leaves the
# site directories out, no KARVO_LIBRARY points at a build.
env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$root/$libdir" \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  python3 -S - "$root" "$root/$libdir/libkarvo.so.$version" "$work/python.idx" <<'EOF' || fail "python3-karvo"
import sys
root, library, path = sys.argv[1:]
import karvo
assert karvo.__file__.startswith(root + "/"), karvo.__file__
karvo.Index.create(path, key_length=8)
with karvo.Index.open(path) as ix:
    ix.add(b"smith", 17)
    assert ix.find(b"smith") == 17
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if "libkarvo" in line}
assert mapped == {library}, mapped
print("python3-karvo: karvo from", karvo.__file__[len(root):], "loaded", library[len(root):])
EOF

# lintian: errors fail; warnings and notes are shown.
if report=$(lintian --fail-on error --display-info "$debs"/*.deb 2>&1); then rc=0; else rc=$?; fi
grep -v "root privileges" <<<"$report" | sed 's/^/lintian: /' || true
((rc == 0)) || fail "lintian found errors"

if ((failures)); then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "packages: $(cd "$debs" && echo *.deb)"
