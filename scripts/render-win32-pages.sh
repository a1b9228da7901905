#!/usr/bin/env bash
# Renders pictures of the Windows window for the documentation: the real sectorwise.exe
# (x86_64) started by Wine on a private Xvfb display, over drive letters mapped to loop
# devices, driven with the keyboard and the mouse (xdotool) and captured with ImageMagick.
# Run as root (loop devices, FUSE). Writes, into the out dir:
#   win32-drives.png   the drive list with the menu opened on a drive
#   win32-scan.png     a finished scan of a drive with bad sectors, with its warning
#   win32-options.png  the Options page
# Xvfb, the wineserver and the fault disk are ended by their PIDs, also on failure.
#   BUILD_DIR=... scripts/render-win32-pages.sh [out dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-win64}
out=$(mkdir -p "${1:-$top/docs}" && cd "${1:-$top/docs}" && pwd)
for tool in Xvfb xdotool import xsetroot losetup; do
  command -v "$tool" >/dev/null || { echo "render-win32-pages: needs $tool (scripts/install-deps.sh)" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "render-win32-pages: needs root for loop devices" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" -DSW_BUILD_WINDOW=OFF >/dev/null
fi
ninja -C "$build" -j "${SW_JOBS:-2}" sectorwise >/dev/null
exe=$build/window/win32/sectorwise.exe

. "$top/cmake/wine-loader.sh"
sw_wine_detect
work=$(mktemp -d /tmp/sw-pages.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
xvfb_pid= wine_pid= app_pid= fault_pid= fault_mnt= loops=()
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  # Wine's background services outlive a killed server: its clients are ended through it.
  if [ -n "$wine_pid" ]; then timeout 20 wineserver -k 2>/dev/null; kill "$wine_pid" 2>/dev/null; wait "$wine_pid" 2>/dev/null; fi
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  if [ -n "$fault_mnt" ]; then umount "$fault_mnt" 2>/dev/null || umount -l "$fault_mnt" 2>/dev/null; fi
  if [ -n "$fault_pid" ]; then kill "$fault_pid" 2>/dev/null; wait "$fault_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  # The prefix's own server, started by wineboot, ends by itself.
  WINEPREFIX=$work/prefix wineserver -w 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The display: Xvfb on a free number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# A first start of a prefix now and then fails on a busy machine; a second one is tried.
if ! "$SW_WINE" wineboot -i >"$work/wineboot.log" 2>&1; then
  wineserver -w
  "$SW_WINE" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
fi
# No window manager runs here: Wine draws the windows' captions and frames itself.
"$SW_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$SW_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
# The standard fonts (MS Sans Serif, Tahoma, Marlett for the caption buttons) from
# fonts-wine, where Windows keeps its own: this Wine does not look in their folder.
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
wineserver -w

# Drives: X: a plain volume, W: a disk whose last megabyte holds two unreadable stretches.
attach() {  # attach FILE LETTER
  local dev
  dev=$(losetup --find --show "$1")
  loops+=("$dev")
  mkdir -p "$work/letter-$2"
  ln -sfn "$dev" "$WINEPREFIX/dosdevices/$2::"
  ln -sfn "$work/letter-$2" "$WINEPREFIX/dosdevices/$2:"
  attached=$dev
}
head -c $((64 << 20)) /dev/urandom >"$work/x.disk"
attach "$work/x.disk" x
g++ -std=c++20 -O2 "$top/tests/fixtures/faultdisk.cpp" $(pkg-config --cflags --libs fuse3) -o "$work/sw_faultdisk"
head -c $((16 << 20)) /dev/urandom >"$work/w.data"
fault_mnt=$work/fault
mkdir -p "$fault_mnt"
"$work/sw_faultdisk" "$work/w.data" "$fault_mnt" \
  --range "read-always:$(((15 << 20) + 4096)):4096" --range "read-always:$(((15 << 20) + 512 * 1024)):20480" \
  >"$work/faultdisk.log" 2>&1 &
fault_pid=$!
for _ in $(seq 100); do [ -e "$fault_mnt/disk" ] && break; sleep 0.1; done
[ -e "$fault_mnt/disk" ] || { cat "$work/faultdisk.log"; echo "the fault disk did not start" >&2; exit 1; }
attach "$fault_mnt/disk" w
echo arm >"$fault_mnt/ctl"
blockdev --setra 0 "$attached"
blockdev --flushbufs "$attached"

wineserver -f -p >"$work/wineserver.log" 2>&1 &
wine_pid=$!

# The program, from a folder of its own so that its file dialogs start there.
mkdir -p "$work/run"
(cd "$work/run" && exec "$SW_WINE" "$exe") >"$work/app.log" 2>&1 &
app_pid=$!
win=$(timeout 60 xdotool search --sync --name '^Sectorwise 1\.0$' | head -1)
[ -n "$win" ] || { cat "$work/app.log"; echo "the window did not appear" >&2; exit 1; }
sleep 2
xsetroot -solid '#3a6ea5'  # the desktop behind the pictures, once Wine's has been drawn

# A picture of the screen around the program's visible windows (the window, and an open
# menu or message box), with a margin.
shot() {
  local x0=100000 y0=100000 x1=0 y1=0 id
  for id in $(xdotool search --onlyvisible --classname 'sectorwise.exe'); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [ "$WIDTH" -gt 1 ] || continue
    x0=$((X < x0 ? X : x0)) y0=$((Y < y0 ? Y : y0))
    x1=$((X + WIDTH > x1 ? X + WIDTH : x1)) y1=$((Y + HEIGHT > y1 ? Y + HEIGHT : y1))
  done
  import -window root -crop "$((x1 - x0 + 16))x$((y1 - y0 + 16))+$((x0 - 8))+$((y0 - 8))" +repage "$1"
  echo "wrote $1"
}
geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
click() {  # click X Y: a left click at a point of the window's client area
  geometry "$win"
  xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
  sleep 0.5
}
key() { xdotool key --delay 80 "$@"; sleep 0.5; }
# The client area's origin inside the window: the frame Wine draws around it.
eval "$(xdotool getwindowgeometry --shell "$win")"
frame_x=$(( (WIDTH - 368) / 2 ))
frame_y=$(( HEIGHT - 334 - frame_x ))

# 1. The drive page with the menu opened on X: (its tab, Tab to the list, type the letter,
#    the menu key).
click $((frame_x + 120)) $((frame_y + 62))
key Tab x shift+F10
shot "$out/win32-drives.png"
key Escape

# 2. Drive Scan from W:'s menu: the page as the scan ended, with its warning box, which
#    is moved below the window so that the page stays readable.
key w shift+F10 Down Down Down Return
box=$(timeout 120 xdotool search --sync --onlyvisible --name '^Warning$' | head -1)
geometry "$win"
xdotool windowmove "$box" "$X" "$((Y + HEIGHT + 12))"
sleep 1
shot "$out/win32-scan.png"
key Return

# 3. The Options page.
sleep 1
click $((frame_x + 255)) $((frame_y + 62))
shot "$out/win32-options.png"
