#!/usr/bin/env python3
"""Writes the manual page karvo(1) from the tool's own help.

help2man turns `karvo --help` (description, options, the list of
subcommands) into the page. This script adds what help2man cannot read from
that one output: a SUBCOMMANDS section made from each `karvo SUBCOMMAND
--help`, an EXIT STATUS section from the help's "Exit status:" line and an
EXAMPLES section from the subcommands' "Example:" lines, then the sections of
the hand-written include file (file formats, see also), which describe
nothing the help lists.

    karvo_manpage.py TOOL INCLUDE OUTPUT.1

writes OUTPUT.1 and OUTPUT.1.gz. The page's date is SOURCE_DATE_EPOCH when
set (help2man reads it), so two builds of one commit give the same bytes.
"""

import gzip
import os
import re
import subprocess
import sys


def help_text(tool, *args):
    result = subprocess.run([tool, *args, "--help"], capture_output=True, text=True, check=True)
    return result.stdout


def roff(text):
    """Text for a roff line: backslashes escaped, no leading control character."""
    text = text.replace("\\", "\\e")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def option_term(term):
    """An option or positional as the page shows it: names bold, the rest as is."""
    words = []
    for word in term.split(" "):
        if word.startswith("-"):
            names = ",".join("\\fB" + roff(n).replace("-", "\\-") + "\\fR" for n in word.split(","))
            words.append(names)
        else:
            words.append(roff(word))
    return " ".join(words)


def parse_items(lines):
    """CLI11 lists an item as two spaces, the item, and its description from the
    30th column, or on the next line when the item is longer."""
    items = []
    for line in lines:
        if re.match(r"^ {2}\S", line):
            term, _, description = line[2:].partition("  ")
            items.append([term.strip(), description.strip()])
        elif line.strip() and items:
            items[-1][1] = (items[-1][1] + " " + line.strip()).strip()
    return items


def parse_subcommand(text):
    """Splits one subcommand's help into its summary, usage, item groups
    (Positionals, Options), notes and examples: CLI11 prints the summary, the
    usage, each group under its heading, then the footer, where an "Example:"
    or "Examples:" line starts the examples and indented lines continue them."""
    lines = text.rstrip("\n").split("\n")
    summary, usage = lines[0], ""
    groups, notes, examples = [], [], []
    state = None
    for line in lines[1:]:
        if line.startswith("Usage: "):
            usage, state = line[len("Usage: "):], None
        elif re.match(r"^(Positionals|Options):$", line):
            groups.append([])
            state = "group"
        elif re.match(r"^Examples?: ", line):
            examples.append(line.split(": ", 1)[1].strip())
            state = "examples"
        elif not line.strip():
            state = None
        elif state == "group":
            groups[-1].append(line)
        elif state == "examples" and line.startswith(" "):
            examples.append(line.strip())
        else:
            notes.append(line.strip())
    # The help options are the same everywhere and stand in OPTIONS already.
    items = [i for g in groups for i in parse_items(g)
             if not re.match(r"^(-h,)?--help(-all)?$", i[0])]
    return summary, usage, items, notes, examples


def subcommand_names(top_help):
    names, inside = [], False
    for line in top_help.split("\n"):
        if line == "Subcommands:":
            inside = True
        elif inside and re.match(r"^ {2}\S", line):
            names.append(line.split()[0])
        elif inside and line.strip():
            break
    return names


def exit_status(top_help):
    """The "Exit status: 0 ...; 1 ...; 2 ..." line as one TP entry per status."""
    match = re.search(r"^Exit status: (.*)$", top_help, re.MULTILINE)
    if not match:
        return []
    out = []
    for part in match.group(1).rstrip(".").split(";"):
        code, _, meaning = part.strip().partition(" ")
        out += [".TP", roff(code), roff(meaning[:1].upper() + meaning[1:] + ".")]
    return out


def include_text(tool, static_include):
    top = help_text(tool)
    names = subcommand_names(top)
    if not names:
        sys.exit(f"{tool} --help lists no subcommands")
    first = top.split("\n")[0]
    name_line = re.sub(r"^karvo: ", "", first).split(" (")[0].rstrip(".")
    out = ["[NAME]", f"karvo \\- {roff(name_line)}", "", "[SUBCOMMANDS]"]
    all_examples = []
    for name in names:
        summary, usage, items, notes, examples = parse_subcommand(help_text(tool, name))
        out += [f'.SS "{roff(usage)}"', roff(summary) + "."]
        for term, description in items:
            out += [".TP", option_term(term), roff(description)]
        if notes:
            out += [".PP"] + [roff(n) for n in notes]
        all_examples += examples
    out += ["", "[EXIT STATUS]"] + exit_status(top)
    out += ["", "[EXAMPLES]", ".nf"] + [roff(e) for e in all_examples] + [".fi", ""]
    with open(static_include, encoding="utf-8") as f:
        out.append(f.read())
    return "\n".join(out)


def main():
    tool, static_include, output = sys.argv[1:4]
    include = output + ".h2m"
    with open(include, "w", encoding="utf-8") as f:
        f.write(include_text(tool, static_include))
    subprocess.run(["help2man", "--no-info", "--no-discard-stderr", "--include", include,
                    "--output", output, tool], check=True)
    with open(output, "rb") as f:
        page = f.read()
    # mtime 0 and no file name in the header: the same page gives the same bytes.
    with open(output + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as gz:
            gz.write(page)


if __name__ == "__main__":
    main()
