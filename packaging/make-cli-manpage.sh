#!/usr/bin/env bash
# Writes the manual page of sectorwise-cli from the built program itself, so that every
# change to its help reaches the page at the next build:
#   help2man turns the top-level --help into NAME, SYNOPSIS, DESCRIPTION and OPTIONS;
#   a COMMANDS section is made here from each subcommand's --help;
#   INCLUDE adds the hand-written parts (further description, FILES, SEE ALSO).
# The page is written gzip-compressed, as installed.
#
#   make-cli-manpage.sh PROGRAM VERSION INCLUDE OUTPUT.1.gz
set -euo pipefail
program=$1 version=$2 include=$3 output=$4

# Run the program by its bare name, so its help shows "sectorwise-cli", not a build path.
name=$(basename "$program")
PATH="$(cd "$(dirname "$program")" && pwd):$PATH"
export PATH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program's --version is used when it has one; otherwise the project's version.
version_args=()
if ! "$name" --version >"$work/version" 2>/dev/null || ! grep -q '[0-9]' "$work/version"; then
  version_args=(--version-string="$name $version")
fi

# roff-escapes a line of help text: backslashes, minus signs, and a leading dot or quote.
escape='s/\\/\\e/g; s/-/\\-/g; s/^[.'"'"']/\\\&&/'

# One subsection per subcommand: its summary, its usage, then each positional and option
# as a tagged paragraph. The help is CLI11's layout: a section title ("Options:") at the
# left margin, entries indented by two spaces with the text after a run of spaces, or on
# the next, deeper indented line when the entry is long.
subcommand_page() {
  "$name" "$1" --help | sed -e "$escape" | awk -v sub_="$1" '
    function flush() { if (entry != "") { print ".TP"; print entry; print text }; entry = ""; text = "" }
    NR == 1 { printf ".SS \"%s\"\n%s\n", sub_, $0; next }
    /^Usage: / { sub(/^Usage: /, ""); printf ".PP\n\\fBUsage:\\fR %s\n", $0; next }
    /^$/ { flush(); next }
    /^[^ ]/ { flush(); printf ".PP\n\\fI%s\\fR\n", $0; next }
    /^  [^ ]/ {
      flush()
      line = substr($0, 3)
      split_at = match(line, /   +/)
      head = split_at ? substr(line, 1, split_at - 1) : line
      text = split_at ? substr(line, split_at + RLENGTH) : ""
      sp = index(head, " ")
      entry = sp ? "\\fB" substr(head, 1, sp - 1) "\\fR " substr(head, sp + 1) : "\\fB" head "\\fR"
      next
    }
    /^   / { sub(/^ +/, ""); text = text == "" ? $0 : text " " $0; next }
    END { flush() }'
}

{
  cat "$include"
  echo
  echo "[COMMANDS]"
  "$name" --help | awk '/^Subcommands:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF { print $1 }' |
    while read -r sub; do subcommand_page "$sub"; done
} >"$work/include.h2m"

help2man --no-info --no-discard-stderr --section=1 "${version_args[@]}" \
  --include="$work/include.h2m" --output="$work/page.1" "$name"
gzip -9n -c "$work/page.1" >"$output.tmp"
mv "$output.tmp" "$output"
