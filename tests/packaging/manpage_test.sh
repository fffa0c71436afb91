#!/usr/bin/env bash
# The manual page against the tool it documents:
#
#   manpage_test.sh TOOL PAGE
#
# man renders PAGE (karvo.1 or karvo.1.gz) without a warning; it has the
# sections a reader looks for, the version `TOOL --version` prints, a
# section for every subcommand `TOOL --help` lists, and every option each
# subcommand's help lists.
set -euo pipefail
tool=$1
page=$2
export LC_ALL=C.UTF-8 MANWIDTH=100 MANPAGER=cat PAGER=cat
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

warnings=$(man --warnings -l -Tutf8 -Z "$page" 2>&1 >/dev/null || echo "man failed")
[[ -z $warnings ]] || fail "man reports on $page: $warnings"
text=$(man -l "$page" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')

for section in NAME SYNOPSIS DESCRIPTION OPTIONS SUBCOMMANDS "EXIT STATUS" KEYS "FILE FORMATS" \
               EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
version=$("$tool" --version)
grep -q "^$version " <<<"$text" || fail "the page is not for \"$version\""

listed() {
  awk -v heading="$1" '$0 == heading {on = 1; next}
                       on && /^  [^ ]/ {print $1; next}
                       on && /^[^ ]/ {on = 0}' | tr ',' '\n' | sort -u
}
subcommands=$("$tool" --help | listed "Subcommands:")
for sub in $subcommands; do
  grep -qE "^   karvo $sub( |$)" <<<"$text" || fail "no subsection for $sub"
  for option in $("$tool" "$sub" --help | listed "Options:" | grep -vx -e -h -e --help -e --help-all); do
    # The subsection runs from its heading to the next one. It is taken whole
    # first: grep -q stops reading at its first match, and under pipefail the
    # writer's SIGPIPE would count as a miss.
    subsection=$(awk -v sub_="$sub" '/^   karvo / {on = ($2 == sub_)} on' <<<"$text")
    grep -qE -- "^ +$option( |$)" <<<"$subsection" || fail "$sub: option $option is not described"
  done
done

if ((failures)); then
  echo "$failures manual page check(s) failed"
  exit 1
fi
echo "manual page: $(echo "$subcommands" | wc -l) subcommands and their options, rendered without warnings"
