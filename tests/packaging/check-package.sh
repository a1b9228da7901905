#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh: Release tree, CPack, lintian failing on
# errors), unpacks it into a throw-away root with dpkg -x, and checks what a user gets:
# the programs run, the menu entry and the metainfo validate and point at installed
# files, the icon is there at every hicolor size, the manual pages render cleanly and the
# CLI page documents every subcommand and option the program has, bash completion
# completes, and the window finds its README where the package put it.
#
#   tests/packaging/check-package.sh [DEB]   with DEB, checks that package instead of
#                                            building one
set -uo pipefail
cd "$(dirname "$0")/../.."

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; [ -n "${2:-}" ] && printf '%s\n' "$2" | sed 's/^/     /'; }
# check DESCRIPTION COMMAND...: passes when COMMAND succeeds; shows its output when not.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what" "$out"; fi
}

if [ $# -ge 1 ]; then
  deb=$1
else
  if ! bash scripts/package.sh; then
    echo "check-package: building the package or lintian failed"
    echo "check-package: 0 passed, 1 failed"
    exit 1
  fi
  deb=$(ls build-pkg/sectorwise_*.deb)
fi
[ "$(basename "$deb")" = "sectorwise_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb" ] &&
  pass "package file name: $(basename "$deb")" || fail "package file name: $(basename "$deb")"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root/fs"
fs=$root/fs
doc=$fs/usr/share/doc/sectorwise

# --- The layout. ---
for f in usr/bin/sectorwise usr/bin/sectorwise-cli \
  usr/share/applications/sectorwise.desktop \
  usr/share/metainfo/io.github.sectorwise.Sectorwise.metainfo.xml \
  usr/share/man/man1/sectorwise.1.gz usr/share/man/man1/sectorwise-cli.1.gz \
  usr/share/bash-completion/completions/sectorwise-cli \
  usr/share/doc/sectorwise/README.md usr/share/doc/sectorwise/copyright \
  usr/share/doc/sectorwise/changelog.gz; do
  [ -s "$fs/$f" ] && pass "installed: /$f" || fail "installed: /$f"
done
for f in usr/bin/sectorwise usr/bin/sectorwise-cli; do
  [ -x "$fs/$f" ] && pass "executable: /$f" || fail "executable: /$f"
done

# Every picture the README shows is installed beside it, so the page opens complete.
pictures=$(grep -o 'docs/[A-Za-z0-9_-]*\.png' README.md | sort -u)
[ -n "$pictures" ] || fail "the README names its pictures"
for p in $pictures; do
  [ -s "$doc/$p" ] && pass "README picture: $p" || fail "README picture: $p"
done

# --- Icons: a PNG of the right size at every hicolor size. ---
png_size() { # prints "W H" from a PNG's header, nothing for another file
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 1
  od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }'
}
for n in 16 22 24 32 48 64 128 256; do
  icon=$fs/usr/share/icons/hicolor/${n}x$n/apps/sectorwise.png
  got=$(png_size "$icon" 2>/dev/null)
  [ "$got" = "$n $n" ] && pass "icon ${n}x$n" || fail "icon ${n}x$n" "found: ${got:-no PNG}"
done

# --- Menu entry and metainfo. ---
desktop=$fs/usr/share/applications/sectorwise.desktop
check "desktop-file-validate" desktop-file-validate "$desktop"
key() { sed -n "s/^$1=//p" "$desktop"; }
exec_program=$(key Exec | awk '{ print $1 }')
[ -x "$fs/usr/bin/$exec_program" ] && pass "desktop Exec runs an installed program ($exec_program)" ||
  fail "desktop Exec runs an installed program" "Exec=$(key Exec)"
[ -s "$fs/usr/share/icons/hicolor/48x48/apps/$(key Icon).png" ] &&
  pass "desktop Icon names the installed icon ($(key Icon))" || fail "desktop Icon names the installed icon" "Icon=$(key Icon)"
[ "$(key Name)" = Sectorwise ] && pass "desktop Name" || fail "desktop Name" "Name=$(key Name)"

metainfo=$fs/usr/share/metainfo/io.github.sectorwise.Sectorwise.metainfo.xml
out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)
status=$?
if [ $status -eq 0 ] && ! grep -q '^[EW]:' <<<"$out"; then pass "appstreamcli validate: no errors or warnings"; else fail "appstreamcli validate" "$out"; fi
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
[ -n "$launchable" ] && [ -s "$fs/usr/share/applications/$launchable" ] &&
  pass "metainfo launches the installed menu entry ($launchable)" || fail "metainfo launches the installed menu entry" "launchable: $launchable"
release=$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -1)
[ "$release" = "$(dpkg-deb -f "$deb" Version)" ] && pass "metainfo release is the package version" ||
  fail "metainfo release is the package version" "release $release, package $(dpkg-deb -f "$deb" Version)"

# --- Libraries loaded at run time are dependencies too. ---
# The programs load some system libraries only when first needed (dlopen), which
# dpkg-shlibdeps cannot see: each one they name must come from a package in Depends.
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
# (The compiler may store literals back to back, so names are found inside strings.)
sonames=$(strings "$fs/usr/bin/sectorwise-cli" "$fs/usr/bin/sectorwise" |
  grep -oE 'lib[A-Za-z0-9_+-]+\.so\.[0-9]+(\.[0-9]+)?' | sort -u)
[ -n "$sonames" ] || fail "the programs name the libraries they load"
for so in $sonames; do
  owner=$(dpkg -S "*/$so" 2>/dev/null | grep -v '^diversion' | head -1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    fail "loaded at run time: $so" "no installed package holds $so"
  elif [[ "$depends" == *" $owner "* ]]; then
    pass "loaded at run time: $so (Depends: $owner)"
  else
    fail "loaded at run time: $so" "its package $owner is not in Depends:$depends"
  fi
done

# --- Debian changelog. ---
zcat "$doc/changelog.gz" >"$root/changelog"
version=$(dpkg-parsechangelog -l "$root/changelog" -S Version 2>&1)
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] && pass "changelog's latest entry is the package version" ||
  fail "changelog's latest entry is the package version" "changelog: $version"

# --- The programs run from the package, and the window finds its documentation. ---
check "sectorwise-cli --help runs" "$fs/usr/bin/sectorwise-cli" --help
# The folder is compiled in as a QStringLiteral, which Qt stores as UTF-16.
docdirs=$({ strings -a "$fs/usr/bin/sectorwise"; strings -a -e l "$fs/usr/bin/sectorwise"; } |
  grep -x '/usr/share/doc/[^/]*' | sort -u)
[ "$docdirs" = /usr/share/doc/sectorwise ] && [ -s "$fs$docdirs/README.md" ] &&
  pass "the window opens README.md from the installed doc folder ($docdirs)" ||
  fail "the window opens README.md from the installed doc folder" "doc folder in the program: ${docdirs:-none}"

# --- Manual pages: render without warnings; the CLI page has every subcommand and option. ---
for page in sectorwise sectorwise-cli; do
  file=$fs/usr/share/man/man1/$page.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] && pass "man $page renders without warnings" || fail "man $page renders without warnings" "$warnings"
  zcat "$file" | grep -q "^\.SH NAME" && zcat "$file" | sed -n '/^\.SH NAME/{n;p;}' | grep -q "^$page \\\\- " &&
    pass "man $page has a NAME line for whatis" || fail "man $page has a NAME line for whatis"
done
cli=$fs/usr/bin/sectorwise-cli
page=$(zcat "$fs/usr/share/man/man1/sectorwise-cli.1.gz")
subcommands=$("$cli" --help | awk '/^Subcommands:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF { print $1 }')
for sub in list create restore clone scan verify damaged; do
  grep -qx "$sub" <<<"$subcommands" || fail "sectorwise-cli still has the subcommand $sub"
done
for sub in $subcommands; do
  missing=
  options=$("$cli" "$sub" --help | grep -o '^  -[^ ]*' | tr ',' '\n' | sed 's/^ *//')
  for opt in $options; do
    grep -qF -- "\\fB${opt//-/\\-}" <<<"$page" || grep -qF -- "${opt//-/\\-}\\fR" <<<"$page" || missing+=" $opt"
  done
  grep -qx "\.SS \"$sub\"" <<<"$page" && [ -z "$missing" ] &&
    pass "man sectorwise-cli documents $sub and its options" ||
    fail "man sectorwise-cli documents $sub and its options" "missing:${missing:- the subsection}"
done

# --- Bash completion, with the installed program on PATH. ---
mkdir -p "$root/files" && touch "$root/files/volume.img"
complete_line() { # prints the completions bash offers at the end of LINE
  PATH="$fs/usr/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    line=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    _sectorwise_cli
    printf "%s\n" "${COMPREPLY[@]}"' _ "$fs/usr/share/bash-completion/completions/sectorwise-cli" "$1" | sort -u | grep -v '^$'
}
# LINE | words that must be offered | what every offer must look like (an ERE), or
# "exactly" when the offers must be those words and no others
while IFS='|' read -r line want shape; do
  got=$(complete_line "$line")
  bad=
  for w in $want; do grep -qxF -- "$w" <<<"$got" || bad+=" missing $w;"; done
  if [ "$shape" = exactly ]; then
    [ "$got" = "$(tr ' ' '\n' <<<"$want" | grep -v '^$' | sort -u)" ] || bad+=" not exactly these;"
  elif [ -n "$got" ]; then
    while read -r w; do [[ $w =~ $shape ]] || bad+=" unexpected $w;"; done <<<"$got"
  fi
  [ -z "$bad" ] && pass "completion of '$line'" || fail "completion of '$line'" "offered: $(tr '\n' ' ' <<<"$got")
$bad"
done <<EOF_CASES
sectorwise-cli |list create restore scan verify|^[a-z]+$
sectorwise-cli s|scan|exactly
sectorwise-cli v|verify|exactly
sectorwise-cli create --|--help --block-size --retries --skip-bad --sha256 --verify --no-verify --no-sparse --json --quiet|^--
sectorwise-cli verify --|--help --json --quiet|^--
sectorwise-cli restore -|-h --help -y --yes --json -q --quiet|^-
sectorwise-cli list --|--help --json|^--
sectorwise-cli create --block-size ||exactly
sectorwise-cli scan --block-size 4 --|--json --quiet|^--
sectorwise-cli scan $root/files/vol|$root/files/volume.img|exactly
sectorwise-cli create --skip-bad $root/files/volume.img $root/files/v|$root/files/volume.img|exactly
sectorwise-cli restore -y $root/files/volume.img /dev/nul|/dev/null|exactly
EOF_CASES

echo "check-package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
