#!/bin/sh
# Runs a command on a private Xvfb display whose X resources set Xft.dpi (the way a
# desktop at 200 % tells its programs), then stops the server by its PID, also on failure.
#   run-on-xvfb.sh DPI COMMAND...
set -u
dpi=$1
shift
if ! command -v Xvfb >/dev/null || ! command -v xrdb >/dev/null; then
    echo "SKIP: needs Xvfb and xrdb (xvfb, x11-xserver-utils)"
    exit 0
fi
dir=$(mktemp -d /tmp/sw-xvfb.XXXXXX)
# A free display number: Xvfb writes the one it took to the descriptor given.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
# A busy machine (the suite runs two tests at a time on two cores) can take seconds to
# bring the server up; wait up to 30 s, and no longer than the server lives.
for _ in $(seq 600); do
    [ -s "$dir/display" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
[ -s "$dir/display" ] || { cat "$dir/log"; echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$dir/display")"
echo "Xft.dpi: $dpi" | xrdb -nocpp -merge || exit 1
QT_QPA_PLATFORM=xcb "$@"
