#!/usr/bin/env bash
# Profiles a create, a scan and a restore of a 1 GiB RAM-backed loop volume (3/4 random
# bytes, 1/4 zeros; images in /dev/shm) and keeps the text of the profiles:
#   PROFILES/create.txt, scan.txt, restore.txt
#       `perf record -a` of the whole machine while the command runs (the loop device's
#       worker and the page cache's work are in the kernel, beside our threads), as
#       `perf report --stdio`: the share of each thread and of each function
#   PROFILES/create-chunks.txt
#       the create's per-chunk trace (SW_TRACE_CHUNKS) summed up: when the first read
#       started, how long the reader and the writer were busy, and how much of the
#       writing happened while the next chunks were being read
#
#   sudo bench/profile.sh                    # builds a Release sectorwise-cli in build-bench/
#   sudo CLI=/path/to/sectorwise-cli PROFILES=/tmp/p bench/profile.sh
#
# Needs root (loop devices, drop_caches, system-wide perf) and perf (Debian's linux-perf).
# The page cache is dropped before each command, as in bench/run.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PROFILES=${PROFILES:-"$here/profiles"}

if [ "$(id -u)" -ne 0 ]; then
  echo "profile: run as root (loop devices, drop_caches, perf -a)" >&2
  exit 2
fi
command -v perf >/dev/null || { echo "profile: perf is missing (apt-get install linux-perf)" >&2; exit 2; }
if [ -z "${CLI:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$repo/build-bench" sectorwise-cli >/dev/null
  CLI="$repo/build-bench/cli/sectorwise-cli"
fi

work=$(mktemp -d /dev/shm/sectorwise-profile.XXXXXX)
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

head -c $((768 << 20)) /dev/urandom >"$work/src.bin"
dd if=/dev/zero bs=1M count=256 status=none >>"$work/src.bin"
cp "$work/src.bin" "$work/restore.img"
dd if=/dev/zero of="$work/dst.bin" bs=1M count=1024 status=none
src=$(losetup --find --show "$work/src.bin"); loops+=("$src")
dst=$(losetup --find --show "$work/dst.bin"); loops+=("$dst")
mkdir -p "$PROFILES"

# profile NAME COMMAND...: perf over the whole machine while the command runs.
profile() {
  local name=$1; shift
  rm -f "$work/x.img"
  sync; echo 3 > /proc/sys/vm/drop_caches
  perf record -a -g -F 997 -o "$work/$name.data" -- "$@" >/dev/null 2>"$work/perf.log"
  {
    # The command as run, with this machine's folders left out.
    echo "# $name: $*" | sed "s#$repo/##g; s#$work#/dev/shm/sectorwise-profile.X#g"
    echo "# perf record -a -g -F 997 (cpu-clock), 2 cores; perf report --no-children"
    echo
    echo "## by thread"
    perf report -i "$work/$name.data" --stdio --no-children --sort comm --percent-limit 0.5 -g none 2>/dev/null |
      grep -v '^#' | sed '/^$/d'
    echo
    echo "## by function (over 1 %)"
    perf report -i "$work/$name.data" --stdio --no-children --sort comm,dso,sym --percent-limit 1 -g none 2>/dev/null |
      grep -v '^#' | sed '/^$/d'
  } >"$PROFILES/$name.txt"
  echo "profile: $PROFILES/$name.txt"
}

profile create "$CLI" create "$src" "$work/x.img" --quiet
profile scan "$CLI" scan "$src" --quiet
profile restore "$CLI" restore "$work/restore.img" "$dst" --yes --no-verify --quiet

rm -f "$work/x.img"
sync; echo 3 > /proc/sys/vm/drop_caches
SW_TRACE_CHUNKS="$work/chunks.csv" "$CLI" create "$src" "$work/x.img" --quiet >/dev/null
python3 - "$work/chunks.csv" >"$PROFILES/create-chunks.txt" <<'EOF'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
us = lambda r, k: int(r[k])
reading = sum(us(r, "read_end_us") - us(r, "read_start_us") for r in rows)
writing = sum(us(r, "write_end_us") - us(r, "write_start_us") for r in rows if us(r, "write_end_us") > 0)
reads = [(us(r, "read_start_us"), us(r, "read_end_us")) for r in rows]
# Writing time that falls inside some chunk's read: the two ran at once.
overlap = 0
for r in rows:
    ws, we = us(r, "write_start_us"), us(r, "write_end_us")
    if we <= 0:
        continue
    for rs, re_ in reads:
        overlap += max(0, min(we, re_) - max(ws, rs))
last = max(max(us(r, "read_end_us"), us(r, "write_end_us")) for r in rows)
print(f"# a create of the 1 GiB RAM volume, SW_TRACE_CHUNKS; {len(rows)} chunks; times from the pass's start")
print(f"first read started      {us(rows[0], 'read_start_us') / 1000:8.1f} ms")
print(f"last chunk written      {last / 1000:8.1f} ms")
print(f"reader busy             {reading / 1000:8.1f} ms")
print(f"writer busy             {writing / 1000:8.1f} ms (all-zero pieces are skipped: a sparse image)")
print(f"writing during a read   {overlap / 1000:8.1f} ms ({100 * overlap / max(writing, 1):.0f} % of the writer's time)")
print()
print("chunk  read_start  read_end  write_start  write_end   (ms; every 16th chunk)")
for i, r in enumerate(rows):
    if i % 16 == 0 or i == len(rows) - 1:
        print(f"{int(r['chunk']):5d} {us(r, 'read_start_us') / 1000:11.1f} {us(r, 'read_end_us') / 1000:9.1f}"
              f" {us(r, 'write_start_us') / 1000:12.1f} {us(r, 'write_end_us') / 1000:10.1f}")
EOF
echo "profile: $PROFILES/create-chunks.txt"
