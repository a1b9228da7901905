#!/usr/bin/env bash
# Renders the window's pages to PNG files in docs/ from real runs on loop devices (run as
# root): window-drives.png (drive list, menu open), window-create.png (a create paused
# mid-run), window-scan.png (a scan of a disk with bad sectors, with its warning) and
# window-options.png; and window-drives-user.png, the drive list as an unprivileged user
# sees it through udisks2 (on a private system bus the tool starts and ends itself).
# Uses the offscreen platform; no display is needed.
#   BUILD_DIR=... scripts/render-pages.sh [out dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-window}
out=${1:-$top/docs}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target sw_render_pages sw_render_user_list
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/tests/window/sw_render_pages" "$out"
QT_QPA_PLATFORM=offscreen "$build/tests/window/sw_render_user_list" "$out/window-drives-user.png"
