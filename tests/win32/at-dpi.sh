#!/bin/sh
# Runs a Windows test program under Wine with the screen's DPI set to DPI (96 is 100 %),
# then sets it back to 96, also on failure. The caller (scripts/test-win32.sh) chooses
# WINEPREFIX and keeps a wineserver running for it; tests run one at a time.
#   at-dpi.sh DPI ARCH PROGRAM [ARGS...]
set -u
dpi=$1
arch=$2
shift 2
run=$(dirname "$0")/../../cmake/wine-run.sh
key='HKCU\Control Panel\Desktop'
"$run" "$arch" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null || exit 1
trap '"$run" "$arch" reg add "$key" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null' EXIT
"$run" "$arch" "$@"
