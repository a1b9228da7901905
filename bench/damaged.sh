#!/bin/bash
# Naming what bad ranges hit: a 4 GiB volume (FS=ext4, ntfs, fat32 or exfat) in RAM
# holding 20,000 files in 200 directories, and 1,000 bad ranges of 4 KiB spread over it;
# `sectorwise-cli damaged VOLUME --ranges FILE` is what a pass runs once it has ended.
# Page cache dropped before each run.
#   FS=ntfs RUNS=3 bash bench/damaged.sh   (as root; CLI=path to another sectorwise-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/fs.sh
CLI=$(realpath "${CLI:-build/cli/sectorwise-cli}")
RUNS=${RUNS:-3}
FS=${FS:-ext4}
work=$(mktemp -d /dev/shm/sw-damaged.XXXXXX)
loop=
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt" || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 4G "$work/vol"
mkdir "$work/mnt" "$work/tree"
# 20,000 files of 1 to 64 KiB in 200 directories.
for d in $(seq 1 200); do
  mkdir "$work/tree/d$d"
  for f in $(seq 1 100); do
    head -c $(( (RANDOM % 64 + 1) * 1024 )) /dev/urandom > "$work/tree/d$d/f$f"
  done
done
loop=$(losetup -f --show "$work/vol")
make_fs "$FS" "$loop" "$work/mnt"
if [ "$FS" = fat32 ]; then
  losetup -d "$loop"; loop=
  mcopy -s -i "$work/vol" "$work/tree"/* ::
else
  cp -r "$work/tree"/. "$work/mnt"/
  sync
  umount "$work/mnt"
  losetup -d "$loop"; loop=
fi
rm -rf "$work/tree"
# 1,000 distinct 4 KiB ranges at random places, in order.
python3 -c '
import random
random.seed(7)
blocks = sorted(random.sample(range((4 << 30) // 4096), 1000))
print("".join(f"{b * 4096} 4096\n" for b in blocks), end="")' > "$work/ranges"

times=()
for r in $(seq 1 "$RUNS"); do
  echo 3 > /proc/sys/vm/drop_caches
  s=$(date +%s.%N)
  "$CLI" damaged "$work/vol" --ranges "$work/ranges" --json > "$work/out.json"
  e=$(date +%s.%N)
  times+=("$(echo "$e - $s" | bc)")
done
python3 - "$work/out.json" "$FS" "${times[@]}" <<'EOF'
import json, sys, statistics
out = json.load(open(sys.argv[1]))
fs, times = sys.argv[2], [float(t) for t in sys.argv[3:]]
kinds = {}
for d in out["damaged"]:
    kinds[d["kind"]] = kinds.get(d["kind"], 0) + 1
print(f"{fs}: 1000 ranges named in {', '.join(f'{t:.2f}' for t in times)} s "
      f"(median {statistics.median(times):.2f} s); pieces by kind: {kinds}; notes: {len(out['notes'])}")
EOF
