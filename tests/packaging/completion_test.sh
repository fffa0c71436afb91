#!/usr/bin/env bash
# The bash completion against the tool it completes:
#
#   completion_test.sh TOOL COMPLETION_FILE
#
# It offers exactly the subcommands that `TOOL --help` lists and, after each
# subcommand, exactly the options that `TOOL SUBCOMMAND --help` lists; then a
# table of cases checks what it offers for positional arguments and option
# values over a small directory of files.
set -euo pipefail
tool=$(realpath "$1")
completion=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch a.idx B.IDX notes.txt
mkdir sub
touch "sub/my file.idx"

# shellcheck source=/dev/null
source "$completion"
# Read the help once here, so the subshells below share the tables.
_karvo_load "$tool"
failures=0

# Prints, one per line and sorted, what the completion offers for the words
# given, the last one being the word under the cursor.
offered() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _karvo
  if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

expect() {
  local expected=$1 shown=$2; shift 2
  local got
  got=$(offered "$@")
  expected=$(printf '%s' "$expected" | tr ' ' '\n' | sed '/^$/d' | sort)
  if [[ $got != "$expected" ]]; then
    echo "FAILED: karvo $shown<TAB>: expected [${expected//$'\n'/ }], got [${got//$'\n'/ }]"
    failures=$((failures + 1))
  fi
}

# The items CLI11 lists under a heading of a help text, first name of each.
listed() {
  awk -v heading="$1" '$0 == heading {on = 1; next}
                       on && /^  [^ ]/ {print $1; next}
                       on && /^[^ ]/ {on = 0}' | tr ',' '\n' | sort -u
}

subcommands=$("$tool" --help | listed "Subcommands:")
[[ -n $subcommands ]] || { echo "FAILED: $tool --help lists no subcommands"; exit 1; }
expect "$subcommands" "" ""
for sub in $subcommands; do
  # Every subcommand takes --help; the top level's -h and --help-all are
  # left to the top level.
  options=$("$tool" "$sub" --help | listed "Options:" | grep -vx -e -h -e --help-all)
  expect "$options" "$sub a.idx -" "$sub" a.idx -
done

# words before the cursor | word under the cursor | what is offered
cases=(
  "|--|--help --help-all --version"
  "|li|list"
  "|zz|"
  "check||a.idx B.IDX sub"
  "check|s|sub"
  "repair a.idx --output||a.idx B.IDX sub"
  "import new.idx||a.idx B.IDX notes.txt sub"
  "import new.idx --format dump|n|notes.txt"
  "import new.idx --key-length||"
  "export a.idx --format||dump text"
  "export a.idx --format|t|text"
  "inspect a.idx --svg|n|notes.txt"
  "inspect a.idx --block||"
  "list --from x||a.idx B.IDX sub"
  "add a.idx||"
  "add a.idx key 7||"
  "add a.idx --batch||a.idx B.IDX notes.txt sub"
  "add a.idx --batch - --group||"
  "delete a.idx --batch - --group-ms||"
  "delete a.idx --batch -|--at|--atomic"
  "nosuch||"
)
# A file name with a blank stays one reply.
got=$(offered check sub/)
[[ $got == "sub/my file.idx" ]] || { echo "FAILED: karvo check sub/<TAB>: got [$got]"; failures=$((failures + 1)); }
for row in "${cases[@]}"; do
  IFS='|' read -r before cursor wanted <<<"$row"
  read -ra words <<<"$before"
  expect "$wanted" "$before $cursor" "${words[@]}" "$cursor"
done

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: $(echo "$subcommands" | wc -l) subcommands, their options and ${#cases[@]} cases"
