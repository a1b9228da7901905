#!/usr/bin/env bash
# Times a .img.zst create (and a scan) of one 256 MiB loop volume by the Linux build and by the Windows
# build under Wine (the volume mapped to a drive letter), in alternating runs with the
# page cache dropped before each, and prints the medians and their ratio. The Windows
# build takes its zstd from the static library the install step cross-builds.
#
#   sudo bench/win32-zstd.sh                      # builds both in build-bench/, build-win64/
#   sudo RUNS=9 LINUX_CLI=... WIN_CLI=.../sectorwise-cli.exe bench/win32-zstd.sh
#
# Needs root (a loop device, drop_caches), Wine and zstd.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
RUNS=${RUNS:-7}
MIB=${MIB:-256}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (a loop device and drop_caches)" >&2
  exit 2
fi
. "$repo/cmake/wine-loader.sh"
sw_wine_detect

if [ -z "${LINUX_CLI:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$repo/build-bench" sectorwise-cli >/dev/null
  LINUX_CLI="$repo/build-bench/cli/sectorwise-cli"
fi
if [ -z "${WIN_CLI:-}" ]; then
  if [ ! -f "$repo/build-win64/build.ninja" ]; then
    cmake -S "$repo" -B "$repo/build-win64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-x86_64-w64-mingw32.cmake" -DSW_BUILD_WINDOW=OFF >/dev/null
  fi
  ninja -C "$repo/build-win64" sectorwise-cli >/dev/null
  WIN_CLI="$repo/build-win64/cli/sectorwise-cli.exe"
fi

# The volume and the images in RAM (/dev/shm), as the RAM case of bench/run.sh: the
# machine's own disk varies more between runs than what is measured here.
work=$(mktemp -d /dev/shm/sw-bench-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
loop=
wine_pid=
cleanup() {
  [ -z "$wine_pid" ] || { timeout 20 wineserver -k 2>/dev/null || true; kill "$wine_pid" 2>/dev/null || true; }
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Half random bytes, half text-like runs: a volume zstd compresses about 1.7 to 1.
src=$work/vol.bin
head -c $((MIB / 2 * 1024 * 1024)) /dev/urandom >"$src"
python3 -c "
import sys
line = b''.join(b'block %08d of a volume that compresses well\n' % i for i in range(4096))
out = open(sys.argv[1], 'ab')
want = int(sys.argv[2])
while want > 0:
    out.write(line[:want]); want -= len(line)
" "$src" $((MIB / 2 * 1024 * 1024))
loop=$(losetup --find --show "$src")

"$SW_WINE" wineboot -i >/dev/null 2>&1
wineserver -w
# A wineserver kept running for the whole bench, so that no run pays for starting one.
wineserver -f -p >/dev/null 2>&1 &
wine_pid=$!
sleep 1
mkdir -p "$work/letter-q"
ln -sfn "$loop" "$WINEPREFIX/dosdevices/q::"
ln -sfn "$work/letter-q" "$WINEPREFIX/dosdevices/q:"
"$SW_WINE" "$WIN_CLI" --version >/dev/null

out=$work/out
mkdir -p "$out"
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# Each run prints its start, its end and the pass's own time (the JSON's seconds, which
# leave out the process's start: Wine's takes a tenth of a second or more). A scan reads
# the volume alone, as the create does: what the reads cost on each side.
seconds() { python3 -c 'import json, sys; print(json.load(sys.stdin)["seconds"])'; }
now() { date +%s.%N; }
run_linux() {  # create | scan
  rm -f "$out/l.img.zst"; drop
  local t0 t1 report
  t0=$(now)
  if [ "$1" = create ]; then
    report=$("$LINUX_CLI" create "$loop" "$out/l.img.zst" --json --quiet)
  else
    report=$("$LINUX_CLI" scan "$loop" --json --quiet)
  fi
  t1=$(now)
  echo "$t0 $t1 $(echo "$report" | seconds)"
}
run_wine() {  # create | scan
  rm -f "$out/w.img.zst"; drop
  local t0 t1 report
  t0=$(now)
  if [ "$1" = create ]; then
    report=$("$SW_WINE" "$WIN_CLI" create 'Q:\' "Z:${out//\//\\}\\w.img.zst" --json --quiet 2>/dev/null)
  else
    report=$("$SW_WINE" "$WIN_CLI" scan 'Q:\' --json --quiet 2>/dev/null)
  fi
  t1=$(now)
  echo "$t0 $t1 $(echo "$report" | seconds)"
}
declare -A runs=([linux-create]="" [wine-create]="" [linux-scan]="" [wine-scan]="")
run_linux create >/dev/null
run_wine create >/dev/null
for i in $(seq "$RUNS"); do
  for what in create scan; do
    if [ $((i % 2)) -eq 1 ]; then
      runs[linux-$what]+=" $(run_linux $what)"; runs[wine-$what]+=" $(run_wine $what)"
    else
      runs[wine-$what]+=" $(run_wine $what)"; runs[linux-$what]+=" $(run_linux $what)"
    fi
  done
done
run_linux create >/dev/null
run_wine create >/dev/null
zstd -dcq "$out/l.img.zst" | cmp - "$src" || { echo "bench: the Linux image does not decode to the volume" >&2; exit 1; }
zstd -dcq "$out/w.img.zst" | cmp - "$src" || { echo "bench: the Windows image does not decode to the volume" >&2; exit 1; }
python3 - "${runs[linux-create]}" "${runs[wine-create]}" "${runs[linux-scan]}" "${runs[wine-scan]}" \
  "$(stat -c %s "$out/l.img.zst")" "$(stat -c %s "$out/w.img.zst")" "$MIB" <<'PY'
import statistics, sys
def runs(text):  # "start end pass" per run: the wall times and the passes' own
    v = [float(x) for x in text.split()]
    return [b - a for a, b in zip(v[0::3], v[1::3])], v[2::3]
lc, wc, ls, ws = (runs(t) for t in sys.argv[1:5])
lz, wz, mib = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
med = statistics.median
print(f"{mib} MiB volume, {len(lc[0])} alternating runs each (s), wall and the pass's own:")
for name, (wall, pas) in (("create .img.zst, Linux", lc), ("create .img.zst, Wine ", wc),
                          ("scan, Linux           ", ls), ("scan, Wine            ", ws)):
    print(f"  {name}  wall median {med(wall):.3f} ({min(wall):.3f} to {max(wall):.3f})"
          f"  pass median {med(pas):.3f} ({min(pas):.3f} to {max(pas):.3f})")
print(f"  images: {lz} bytes (Linux), {wz} bytes (Wine)")
for what, i in (("wall", 0), ("pass", 1)):
    ratio = med(wc[i]) / med(lc[i])
    print(f"  create Wine / Linux, {what}: {ratio:.2f} (target <= 1.30: {'met' if ratio <= 1.3 else 'MISSED'})")
print(f"  scan Wine / Linux, pass: {med(ws[1]) / med(ls[1]):.2f} (the device reads alone)")
PY
