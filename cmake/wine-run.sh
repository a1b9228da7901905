#!/bin/sh
# Runs a Windows executable under Wine for CTest: quiet, without a display. The toolchain
# passes the executable's architecture first. The caller (scripts/test-win32.sh) chooses
# WINEPREFIX and keeps a wineserver running for it.
arch=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
export DISPLAY=
if [ -z "${SW_WINE:-}" ]; then
    . "$(dirname "$0")/wine-loader.sh"
    sw_wine_detect
fi
if [ "$arch" = i686 ] && [ -z "$SW_WINE_I686" ]; then
    echo "wine-run: cannot run the 32-bit program $1: $SW_WINE_I686_WHY" >&2
    exit 1
fi
exec "$SW_WINE" "$@"
