#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 60) on a copy of its seed corpus, one target after the other,
# each on WORKERS processes (default 1; more run as libFuzzer's -fork mode,
# which goes on past a finding). An input over 1 s counts as a hang.
# Findings go to build-fuzz/findings/<target>/; each one is to be kept as a
# fixture in fuzz/regressions/<target>/. After each target a line gives its
# executions, the rate per worker and the new findings; the exit status is 1
# when there was any.
# Usage: scripts/fuzz.sh [-w WORKERS] [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
workers=1
if [[ ${1:-} == -w ]]; then
  workers=$2
  shift 2
fi
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(image_fuzzer model_fuzzer handle_fuzzer)
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKARVO_FUZZ=ON -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The longest input worth making: a model input runs no more than its first
# byte and kMaxCalls (fuzz/model_fuzzer.cpp: 20) operations of three bytes;
# an image input, two bytes, its script and an index image, up to 32 KiB; a
# handle input, its first byte and kMaxCalls (fuzz/handle_fuzzer.cpp: 64)
# calls of two bytes.
max_len_of() {
  case $1 in
    model_fuzzer) echo $((1 + 3 * 20)) ;;
    handle_fuzzer) echo $((1 + 2 * 64)) ;;
    *) echo 32768 ;;
  esac
}
count_findings() { find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
                     -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
status=0
for target in "${targets[@]}"; do
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  log=build-fuzz/logs/$target.log
  mkdir -p "$work" "$findings" build-fuzz/logs
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  before=$(count_findings "$findings")
  mode=(-print_final_stats=1)
  ((workers > 1)) && mode=(-fork="$workers" -ignore_crashes=1)
  echo "== $target: $seconds s, $workers worker(s)"
  started=$(date +%s)
  rc=0
  build-fuzz/fuzz/"$target" "$work" -dict=fuzz/karvo.dict -max_len="$(max_len_of "$target")" \
    -timeout=1 -rss_limit_mb=2048 -max_total_time="$seconds" "${mode[@]}" \
    -artifact_prefix="$findings/" >"$log" 2>&1 || rc=$?
  elapsed=$(($(date +%s) - started))
  tail -n 25 "$log"
  # One worker prints its final stats; fork mode, a running total per line.
  if ((workers > 1)); then
    execs=$(grep -oE '^#[0-9]+: cov' "$log" | tail -n 1 | tr -dc 0-9)
  else
    execs=$(grep -oE 'number_of_executed_units: *[0-9]+' "$log" | tr -dc 0-9)
  fi
  execs=${execs:-0}
  new=$(($(count_findings "$findings") - before))
  echo "== $target: $execs executions in $elapsed s on $workers worker(s):" \
       "$((execs / (elapsed > 0 ? elapsed : 1) / workers)) per second per worker;" \
       "$new new finding(s)"
  if ((rc != 0 || new > 0)); then
    echo "$target: finding in $findings" >&2
    status=1
  fi
done
exit $status
