#!/bin/bash
# Copies of the used space against whole copies and partclone: a 2 GiB volume (FS=ext4,
# ntfs, fat32 or exfat) on a RAM-backed loop holding 600 MiB of files, read (create) or
# written (restore, onto a second RAM-backed loop) at 150 MB/s through a cgroup v1 blkio
# throttle (a hard disk's pace) and unthrottled; page cache dropped before each run.
# Restores skip the read-back, which partclone does not make.
#   FS=ntfs RUNS=3 bash bench/used-space.sh   (as root; CLI=path to another sectorwise-cli)
# BASE_CLI=another sectorwise-cli: its create --used-only is timed beside ours in every
# run, the two taking turns to go first. QUICK=1: only those creates (no whole copy,
# partclone or restore). FS=ext4-16t: a sparse 16 TiB ext4 holding 1 GiB of files in 256,
# its creates of the used space unthrottled only (QUICK implied).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/fs.sh
CLI=${CLI:-build/cli/sectorwise-cli}
RUNS=${RUNS:-3}
RATE=${RATE:-150000000}
FS=${FS:-ext4}
BASE_CLI=${BASE_CLI:-}
QUICK=${QUICK:-0}
work=$(mktemp -d /dev/shm/sw-used.XXXXXX)
group=/sys/fs/cgroup/blkio/sw-used-$$
loop=
target=
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  [ -n "$target" ] && losetup -d "$target" 2>/dev/null || true
  [ -d "$group" ] && rmdir "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"
if [ "$FS" = ext4-16t ]; then
  QUICK=1
  truncate -s 16T "$work/vol"
  loop=$(losetup -f --show "$work/vol")
  mkfs.ext4 -q -F -b 4096 -O 64bit -E lazy_itable_init=1,lazy_journal_init=1,nodiscard -J size=64 "$loop"
  mount -o noinit_itable "$loop" "$work/mnt"  # no zeroing of 64 GiB of inode tables in the background
  files=256
else
  truncate -s 2G "$work/vol"
  loop=$(losetup -f --show "$work/vol")
  make_fs "$FS" "$loop" "$work/mnt"
  files=150
fi
for i in $(seq 1 $files); do
  head -c 4M /dev/urandom > "$work/file"
  if [ "$FS" = fat32 ]; then mcopy -i "$work/vol" "$work/file" "::f$i"; else cp "$work/file" "$work/mnt/f$i"; fi
done
rm -f "$work/file"
sync
[ "$FS" = fat32 ] || umount "$work/mnt"
truncate -s 2G "$work/target"
target=$(losetup -f --show "$work/target")
mkdir -p "$group"
majmin=$(lsblk -no MAJ:MIN "$loop" | tr -d ' ')
targetmajmin=$(lsblk -no MAJ:MIN "$target" | tr -d ' ')

# One timed run of a command, throttled or not, in seconds.
timed() {
  local throttle=$1; shift
  rm -f "$work"/out*
  echo 3 > /proc/sys/vm/drop_caches
  bash -c 'echo $$ > "$1/cgroup.procs"; shift; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc' \
    _ "$( [ "$throttle" = yes ] && echo "$group" || echo /sys/fs/cgroup/blkio )" "$@"
}
for throttle in yes no; do
  [ "$FS" = ext4-16t ] && [ "$throttle" = yes ] && continue
  echo "$majmin $( [ "$throttle" = yes ] && echo "$RATE" || echo 0 )" > "$group/blkio.throttle.read_bps_device"
  for r in $(seq 1 "$RUNS"); do
    if [ -n "$BASE_CLI" ]; then
      if [ $((r % 2)) = 1 ]; then
        u=$(timed "$throttle" "$CLI" create "$loop" "$work/out.img" --used-only --quiet)
        b=$(timed "$throttle" "$BASE_CLI" create "$loop" "$work/out.img" --used-only --quiet)
      else
        b=$(timed "$throttle" "$BASE_CLI" create "$loop" "$work/out.img" --used-only --quiet)
        u=$(timed "$throttle" "$CLI" create "$loop" "$work/out.img" --used-only --quiet)
      fi
      echo "$FS create throttled=$throttle run=$r used-only=$u base-used-only=$b"
    fi
    [ "$QUICK" = 1 ] && { [ -n "$BASE_CLI" ] || echo "$FS create throttled=$throttle run=$r used-only=$(timed "$throttle" "$CLI" create "$loop" "$work/out.img" --used-only --quiet)"; continue; }
    u=$(timed "$throttle" "$CLI" create "$loop" "$work/out.img" --used-only --quiet)
    f=$(timed "$throttle" "$CLI" create "$loop" "$work/out.img" --quiet)
    p=$(timed "$throttle" partclone.$FS -c -s "$loop" -o "$work/out.pc" -q)
    echo "$FS create throttled=$throttle run=$r used-only=$u full=$f partclone=$p"
  done
done
echo "$majmin 0" > "$group/blkio.throttle.read_bps_device"
"$CLI" create "$loop" "$work/used.img" --used-only --json | python3 -c 'import json, sys; print(*json.load(sys.stdin)["notes"], sep="\n")'
rm -f "$work"/used.img*
[ "$QUICK" = 1 ] && exit 0
"$CLI" create "$loop" "$work/used.img" --used-only --quiet >/dev/null
"$CLI" create "$loop" "$work/full.img" --quiet >/dev/null
partclone.$FS -c -s "$loop" -o "$work/image.pc" -q >/dev/null 2>&1
for throttle in yes no; do
  echo "$targetmajmin $( [ "$throttle" = yes ] && echo "$RATE" || echo 0 )" > "$group/blkio.throttle.write_bps_device"
  for r in $(seq 1 "$RUNS"); do
    u=$(timed "$throttle" "$CLI" restore "$work/used.img" "$target" --yes --no-verify --quiet)
    f=$(timed "$throttle" "$CLI" restore "$work/full.img" "$target" --yes --no-verify --quiet)
    p=$(timed "$throttle" partclone.$FS -r -s "$work/image.pc" -o "$target" -q)
    echo "$FS restore throttled=$throttle run=$r used-only=$u full=$f partclone=$p"
  done
done
