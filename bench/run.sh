#!/usr/bin/env bash
# Times sectorwise-cli against dd (and ddrescue) on RAM-backed loop devices, with the page
# cache dropped before every run, and prints the wall-time ratios and our peak RSS.
#
#   sudo bench/run.sh                 # builds a Release sectorwise-cli in build-bench/
#   sudo CLI=/path/to/sectorwise-cli RUNS=10 bench/run.sh
#
# Needs root (loop devices, drop_caches), hyperfine, dd, ddrescue, GNU time, python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
RUNS=${RUNS:-7}
SIZE_MIB=${SIZE_MIB:-1024}
OUT=${OUT:-/tmp/sectorwise-bench}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (loop devices and drop_caches)" >&2
  exit 2
fi
for tool in hyperfine dd ddrescue losetup python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

if [ -z "${CLI:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSW_BUILD_TESTS=ON -DSW_BUILD_WINDOW=ON >/dev/null
  ninja -C "$repo/build-bench" sectorwise-cli sw_stall_probe >/dev/null
  CLI="$repo/build-bench/cli/sectorwise-cli"
  STALL_PROBE=${STALL_PROBE:-"$repo/build-bench/tests/window/sw_stall_probe"}
fi

work=$(mktemp -d /dev/shm/sectorwise-bench.XXXXXX)
loop_src=""
loop_dst=""
cleanup() {
  [ -n "$loop_dst" ] && losetup -d "$loop_dst" 2>/dev/null || true
  [ -n "$loop_src" ] && losetup -d "$loop_src" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Source: 3/4 random bytes, 1/4 zeros, all of it allocated in RAM. Target: zeros.
src="$work/src.bin"
dst="$work/dst.bin"
random_mib=$((SIZE_MIB * 3 / 4))
head -c "$((random_mib * 1024 * 1024))" /dev/urandom >"$src"
dd if=/dev/zero bs=1M count=$((SIZE_MIB - random_mib)) status=none >>"$src"
dd if=/dev/zero of="$dst" bs=1M count="$SIZE_MIB" status=none
loop_src=$(losetup --find --show "$src")
loop_dst=$(losetup --find --show "$dst")

img="$work/x.img"            # the image created by each run (tmpfs)
map="$work/x.map"            # ddrescue's mapfile
restore_img="$work/restore.img"
cp "$src" "$restore_img"

drop='sync; echo 3 > /proc/sys/vm/drop_caches'
mkdir -p "$OUT"
json="$OUT/hyperfine.json"

echo "bench: $SIZE_MIB MiB, source $loop_src, target $loop_dst, $RUNS runs each, $CLI"
hyperfine --runs "$RUNS" --warmup 1 --export-json "$json" --style basic \
  --cleanup "rm -f $img $map" \
  -n "create"        --prepare "rm -f $img; $drop"      "$CLI create $loop_src $img --quiet" \
  -n "dd-create"     --prepare "rm -f $img; $drop"      "dd if=$loop_src of=$img bs=4M iflag=direct status=none" \
  -n "ddrescue"      --prepare "rm -f $img $map; $drop" "ddrescue -d -q $loop_src $img $map" \
  -n "tmpfs-write"   --prepare "rm -f $img; $drop"      "dd if=/dev/zero of=$img bs=4M count=$((SIZE_MIB / 4)) status=none" \
  -n "scan"          --prepare "$drop"                  "$CLI scan $loop_src --quiet" \
  -n "dd-scan"       --prepare "$drop"                  "dd if=$loop_src of=/dev/null bs=4M iflag=direct status=none" \
  -n "dd-scan-1M"    --prepare "$drop"                  "dd if=$loop_src of=/dev/null bs=1M iflag=direct status=none" \
  -n "restore"       --prepare "$drop"                  "$CLI restore $restore_img $loop_dst --yes --quiet" \
  -n "dd-restore"    --prepare "$drop"                  "dd if=$restore_img of=$loop_dst bs=4M oflag=direct conv=fsync status=none"

# The copies must be right, or the times mean nothing.
rm -f "$img"
"$CLI" create "$loop_src" "$img" --quiet >/dev/null
cmp "$src" "$img" || { echo "bench: the created image differs from the source" >&2; exit 1; }
cmp "$restore_img" "$dst" || { echo "bench: the restored volume differs from the image" >&2; exit 1; }

# Peak resident set of each of our commands (GNU time, KiB).
rss() { /usr/bin/time -f %M -o "$OUT/rss" "$@" >/dev/null; cat "$OUT/rss"; }
rm -f "$img"
rss_create=$(rss "$CLI" create "$loop_src" "$img" --quiet)
rss_scan=$(rss "$CLI" scan "$loop_src" --quiet)
rss_restore=$(rss "$CLI" restore "$restore_img" "$loop_dst" --yes --quiet)

# The window's event loop while a scan reports at full speed: the longest gap between
# the ticks of a 1 ms timer (target: under 50 ms). A 16 GiB sparse RAM-backed volume
# keeps the scan running for about a second.
stall_status=0
if [ -n "${STALL_PROBE:-}" ] && [ -x "$STALL_PROBE" ]; then
  echo
  echo "window event-loop stall during a 16 GiB scan:"
  QT_QPA_PLATFORM=offscreen "$STALL_PROBE" 16384 /dev/shm || stall_status=1
fi

python3 - "$json" "$rss_create" "$rss_scan" "$rss_restore" "$SIZE_MIB" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rss = dict(zip(["create", "scan", "restore"], (int(x) for x in sys.argv[2:5])))
mib = int(sys.argv[5])
def med(name): return results[name]["median"]
print()
print(f"{'command':<14}{'median s':>10}{'min s':>9}{'max s':>9}{'MB/s':>9}")
for name, r in results.items():
    print(f"{name:<14}{r['median']:>10.3f}{r['min']:>9.3f}{r['max']:>9.3f}{mib * 1048576 / 1e6 / r['median']:>9.0f}")
print()
targets = {"create": 0.75, "scan": 1.0, "restore": 1.0}
failed = False
for name, limit in targets.items():
    ratio = med(name) / med("dd-" + name)
    ok = ratio <= limit
    failed |= not ok
    print(f"{name:<8} ours/dd = {ratio:.2f}  (target <= {limit:.2f})  {'met' if ok else 'MISSED'}")
print(f"ddrescue -d / dd create = {med('ddrescue') / med('dd-create'):.2f}; "
      f"tmpfs write-only (dd from /dev/zero) = {med('tmpfs-write'):.3f} s; "
      f"dd scan with 1 MiB reads / 4 MiB reads = {med('dd-scan-1M') / med('dd-scan'):.2f}")
for name, kib in rss.items():
    ok = kib <= 64 * 1024
    failed |= not ok
    print(f"peak RSS {name:<8} {kib / 1024:6.1f} MiB  (target <= 64 MiB)  {'met' if ok else 'MISSED'}")
sys.exit(1 if failed else 0)
EOF
exit "$stall_status"
