#!/usr/bin/env bash
# Builds and runs every test: first clang-tidy and the format check
# (scripts/lint.sh; any finding fails); once in a plain build; the Debian
# packages (tests/packaging/packages_test.sh); once under AddressSanitizer
# and UndefinedBehaviorSanitizer; the thread test under ThreadSanitizer;
# each fuzz target for a bounded time (KARVO_FUZZ_SECONDS, default 90); the
# Windows DLL under Wine.
#
#   scripts/test.sh                    every default stage, in this order
#   scripts/test.sh asan fuzz          only the stages named: lint, plain,
#                                      packages, asan, tsan, fuzz, windows
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

stages=(lint plain packages asan tsan fuzz windows)
default_stages=(lint plain packages asan tsan fuzz windows)
for stage in "$@"; do
  [[ " ${stages[*]} " == *" $stage "* ]] || {
    echo "scripts/test.sh: no stage \"$stage\" (the stages: ${stages[*]})" >&2
    exit 2
  }
done
wanted() {
  if (($# == 0)); then
    [[ " ${default_stages[*]} " == *" $stage "* ]]
  else
    [[ " $* " == *" $stage "* ]]
  fi
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  # ctest keeps the output of passing tests to its log: show the summaries of
  # the Python unittest suite and of the hosts built against the installed
  # package, and of the Python package pip installed.
  awk '/^[0-9]+\/[0-9]+ Test: /{test=$3}
       test=="python_module" && /^(Ran [0-9]+ tests|OK|FAILED)/ {print "  " test ": " $0}
       test=="install_package" && / host: / {sub(/^-- /, ""); print "  " test ": " $0}
       test=="python_pip_install" && /installed karvo from/ {sub(/^-- /, ""); print "  " test ": " $0}' \
    "$dir/Testing/Temporary/LastTest.log"
}

selected=("$@")
for stage in "${stages[@]}"; do
  wanted "${selected[@]}" || continue
  case $stage in
    lint)
      echo "== lint: clang-tidy and the format check"
      KARVO_LINT_JOBS=$jobs ./scripts/lint.sh
      ;;
    plain)
      echo "== plain build"
      run_suite build
      ;;
    packages)
      echo "== Debian packages: built, unpacked into a throwaway root and used there, lintian"
      tests/packaging/packages_test.sh build-package-test
      ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite build-asan -DKARVO_SANITIZE=ON
      ;;
    tsan)
      echo "== ThreadSanitizer: the thread test"
      cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVO_TSAN=ON -DKARVO_BUILD_BENCH=OFF >/dev/null
      cmake --build build-tsan -j "$jobs" --target threads_test
      TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/reliability/threads_test
      ;;
    fuzz)
      echo "== fuzz targets (libFuzzer, clang)"
      ./scripts/fuzz.sh "${KARVO_FUZZ_SECONDS:-90}"
      ;;
    windows)
      echo "== Windows DLL under Wine"
      KARVO_LINUX_BUILD_DIR=build ./scripts/test-windows.sh
      ;;
  esac
done
