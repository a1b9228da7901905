#!/bin/sh
# Runs a Windows executable under Wine for CTest: quiet, without a display. The caller
# (scripts/test-win32.sh) chooses WINEPREFIX and keeps a wineserver running for it.
export WINEDEBUG=${WINEDEBUG:--all}
export DISPLAY=
exec wine "$@"
