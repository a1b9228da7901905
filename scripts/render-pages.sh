#!/usr/bin/env bash
# Renders the windows' pages to PNG files in docs/ from real runs on loop devices (run as
# root). The Qt window, on the offscreen platform (no display needed): window-drives.png
# (drive list, menu open), window-create.png (a create paused mid-run), window-scan.png (a
# scan of a disk with bad sectors, with its warning), window-options.png and
# window-icons.png; and window-drives-user.png, the drive list as an unprivileged user sees
# it through udisks2 (on a private system bus the tool starts and ends itself). The Windows
# window, the real sectorwise.exe under Wine on Xvfb (scripts/render-win32-pages.sh):
# win32-drives.png, win32-scan.png, win32-options.png.
#   BUILD_DIR=... WIN_BUILD_DIR=... SW_PAGES=qt|win32|all scripts/render-pages.sh [out dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-window}
out=${1:-$top/docs}
pages=${SW_PAGES:-all}
mkdir -p "$out"
if [ "$pages" != win32 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" --target sw_render_pages sw_render_user_list -j "${SW_JOBS:-2}"
  QT_QPA_PLATFORM=offscreen "$build/tests/window/sw_render_pages" "$out"
  QT_QPA_PLATFORM=offscreen "$build/tests/window/sw_render_user_list" "$out/window-drives-user.png"
fi
if [ "$pages" != qt ]; then
  BUILD_DIR=${WIN_BUILD_DIR:-$top/build-win64} bash "$top/scripts/render-win32-pages.sh" "$out"
fi
