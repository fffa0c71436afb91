#!/usr/bin/env bash
# Lints the repository: clang-tidy 14 with the checks of .clang-tidy over
# every C and C++ source of the build (the library, the tool, the tests, the
# benchmark, the fuzz targets' replay, the examples), then
# scripts/format.sh --check. Exits 1 on any finding of either.
#
#   scripts/lint.sh              everything
#   scripts/lint.sh FILE...      clang-tidy over these sources only (paths from the
#                                top of the repository; no format check)
#
# KARVO_LINT_BUILD names the build directory whose compile_commands.json
# clang-tidy reads (default build-lint; it is configured, not built), and
# KARVO_LINT_JOBS the clang-tidy processes run at once (default: the number
# of processors, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KARVO_LINT_BUILD:-build-lint}
jobs=${KARVO_LINT_JOBS:-$(nproc 2>/dev/null || echo 2)}
((jobs > 8)) && jobs=8

tidy=clang-tidy-14
command -v "$tidy" >/dev/null || {
  echo "scripts/lint.sh: $tidy is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

# Configuring is enough: no source includes a generated file.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

if (($# > 0)); then
  files=("$@")
else
  # Each source once (a few are compiled into more than one target, with the
  # same flags), the repository's own only.
  mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, os, sys
entries = json.load(open(sys.argv[1]))
root = sys.argv[2] + os.sep
seen = set()
for e in entries:
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if path.startswith(root) and not os.path.relpath(path, root).startswith("build"):
        seen.add(os.path.relpath(path, root))
print("\n".join(sorted(seen)))
EOF
  )
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
echo "== clang-tidy, $jobs at a time, files: ${#files[@]}"
# One log per source, printed afterwards so that the findings of parallel
# runs do not interleave. The compile commands are g++'s; clang knows every
# flag they hold, and it is told not to stop at a warning option it lacks.
# The path-sensitive analyzer (clang-analyzer-*) runs over the library, the
# tool, the fuzz targets, the benchmark and the examples, not over the test
# suites: there it spends three quarters of the time in the expansions of
# the GoogleTest macros, and the suites run under ASan and UBSan anyway.
export tidy build logs
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  log="$logs/$(printf %s "$1" | tr / _).log"
  case $1 in
    tests/* | tools/tests/*) only="--checks=-clang-analyzer-*" ;;
    *) only="--checks=" ;;
  esac
  "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "$only" "$1" >"$log" 2>&1 ||
    echo "$1" >>"$log.failed"
' lint-one

failed=0
[ -n "$(find "$logs" -name '*.failed' -print -quit)" ] && failed=1
# Each finding once, with the lines clang-tidy shows under it (a header's
# finding comes from every source that includes it), without clang-tidy's
# counts of what it suppressed.
findings=$(cat "$logs"/*.log 2>/dev/null | sed "s|$root/||g" | awk '
  /^[^ ]+:[0-9]+:[0-9]+: (warning|error|note): / {
    if ($0 ~ / note: /) { if (show) print; next }
    show = !seen[$0]++
    if (show) print
    next
  }
  /^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/ || /^Suppressed [0-9]+ warnings/ ||
  /^Use -header-filter/ || /^Use -system-headers/ || /^[0-9]+ warnings? treated as errors?$/ { show = 0; next }
  show { print }
')
if ((failed)) && [ -z "$findings" ]; then
  # clang-tidy failed without a finding (a source it could not process): its
  # own words.
  for f in "$logs"/*.failed; do cat "${f%.failed}"; done
elif ((failed)); then
  printf '%s\n' "$findings"
  echo "== clang-tidy: findings by check"
  printf '%s\n' "$findings" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
    grep -oE '\[[a-zA-Z0-9.,-]+\]$' | sed 's/,-warnings-as-errors//' | sort | uniq -c | sort -rn
else
  echo "== clang-tidy: no findings"
fi

status=$failed
if (($# == 0)); then
  echo "== scripts/format.sh --check"
  ./scripts/format.sh --check || status=1
fi
exit "$status"
