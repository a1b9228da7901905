#!/usr/bin/env bash
# Rescue benchmark: sectorwise-cli and GNU ddrescue copy a volume of random data that has
# bad sectors, through a loop device over the fault disk, and the fault disk's read log
# tells when each readable byte was first copied.
#
#   sudo bench/rescue.sh
#   sudo LAYOUTS="isolated clusters" DELAYS=0 TOOLS="ours ddrescue" bench/rescue.sh
#   sudo INTERRUPT=1 LAYOUTS=clusters DELAYS=0 bench/rescue.sh
#
# Environment (defaults in brackets):
#   LAYOUTS   [isolated clusters stretch scattered]   which bad-sector layouts
#   DELAYS    [0 20]                 bad-read delays in ms
#   TOOLS     [ours ours-skip ours-map ddrescue ddrescue-n]
#   SIZE_MIB  [256]                  volume size
#   SEED      [1]                    layout seed (the layouts are reproducible)
#   TIMEOUT   [600]                  seconds before a run is stopped (SIGINT) and marked
#   REPEAT    [1]                    runs of each layout, delay and tool; the table shows
#                                    medians (times vary a lot on a shared machine)
#   OUT       [/tmp/sectorwise-rescue]   raw data per run, the table (table.md); the table
#                                    covers every run kept there, so subsets can be run
#                                    one after another into the same OUT
#   CLI, FAULTDISK                   use these programs instead of building them
#   INTERRUPT [0]                    1: instead of the table runs, stop map-mode runs at
#                                    25/50/75 % of their time and resume them (tools from
#                                    INTERRUPT_TOOLS [ours-map ddrescue])
# Needs root, /dev/fuse, loop devices, ddrescue, python3 (scripts/install-deps.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
LAYOUTS=${LAYOUTS:-"isolated clusters stretch scattered"}
DELAYS=${DELAYS:-"0 20"}
TOOLS=${TOOLS:-"ours ours-skip ours-map ddrescue ddrescue-n"}
SIZE_MIB=${SIZE_MIB:-256}
SEED=${SEED:-1}
TIMEOUT=${TIMEOUT:-600}
OUT=${OUT:-/tmp/sectorwise-rescue}
REPEAT=${REPEAT:-1}
INTERRUPT=${INTERRUPT:-0}
INTERRUPT_TOOLS=${INTERRUPT_TOOLS:-"ours-map ddrescue"}
py="$here/rescue.py"

if [ "$(id -u)" -ne 0 ]; then
  echo "rescue: run as root (loop devices and FUSE mounts)" >&2
  exit 2
fi
for tool in ddrescue losetup python3 cmp mountpoint; do
  command -v "$tool" >/dev/null || { echo "rescue: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "rescue: no usable /dev/fuse" >&2; exit 2; }

if [ -z "${CLI:-}" ] || [ -z "${FAULTDISK:-}" ]; then
  echo "rescue: building a Release sectorwise-cli and the fault disk in build-rescue/"
  cmake -S "$repo" -B "$repo/build-rescue" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSW_BUILD_TESTS=ON -DSW_BUILD_WINDOW=OFF >/dev/null
  ninja -C "$repo/build-rescue" -j2 sectorwise-cli sw_faultdisk >/dev/null
  CLI=${CLI:-"$repo/build-rescue/cli/sectorwise-cli"}
  FAULTDISK=${FAULTDISK:-"$repo/build-rescue/tests/fixtures/sw_faultdisk"}
fi
has_map=
if "$CLI" create --help 2>&1 | grep -q -- '--map'; then has_map=1; fi

size=$((SIZE_MIB * 1024 * 1024))
work=$(mktemp -d /dev/shm/sectorwise-rescue.XXXXXX)
mnt="$work/mnt"
fd_pid=""
loop=""

# Detaches our loop device and waits until the kernel has let go of it (while someone
# else has it open, losetup -d only marks it for clearing at the last close).
detach_loop() {
  [ -n "$loop" ] || return 0
  local name=${loop#/dev/} i
  losetup -d "$loop" 2>/dev/null || true
  for i in $(seq 500); do
    [ -s "/sys/block/$name/loop/backing_file" ] || break
    [ "$(cat "/sys/block/$name/loop/backing_file" 2>/dev/null)" = "$mnt/disk" ] || break
    sleep 0.02
  done
  loop=""
}

stop_disk() {
  detach_loop
  if [ -n "$fd_pid" ]; then
    if mountpoint -q "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
    for _ in $(seq 100); do kill -0 "$fd_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$fd_pid" 2>/dev/null || true
    wait "$fd_pid" 2>/dev/null || true
    fd_pid=""
  fi
}

cleanup() {
  stop_disk
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Mounts the fault disk over the reference data and puts a read-only loop device over it:
# direct I/O, so nothing is cached between the tools and the fault disk, and requests of
# at most 128 KiB, so each request of the loop device is one request of the fault disk
# (larger ones are split by the kernel, and a failing part could fail a whole request
# together with parts that read well, or be hidden).
start_disk() {  # RANGES_FILE DELAY_MS LOG
  mkdir -p "$mnt"
  "$FAULTDISK" "$work/ref.bin" "$mnt" --ranges-file "$1" --bad-read-delay-ms "$2" --log "$3" \
    >"$work/faultdisk.out" 2>&1 &
  fd_pid=$!
  for _ in $(seq 200); do [ -e "$mnt/disk" ] && break; sleep 0.05; done
  [ -e "$mnt/disk" ] || { cat "$work/faultdisk.out" >&2; echo "rescue: the fault disk did not start" >&2; exit 1; }
  loop=$(losetup --find --show --read-only --direct-io=on "$mnt/disk")
  echo 128 >"/sys/block/${loop#/dev/}/queue/max_sectors_kb"
  if [ "$(losetup -n -O DIO "$loop" | tr -d ' ')" != 1 ]; then
    echo "rescue: note: $loop runs without direct I/O" >&2
  fi
}

# The command line of one tool reading the current loop device, in the array cmd.
tool_command() {  # TOOL IMAGE MAPFILE
  case "$1" in
    ours) cmd=("$CLI" create --json --quiet "$loop" "$2") ;;
    ours-skip) cmd=("$CLI" create --skip-bad --json --quiet "$loop" "$2") ;;
    ours-map) cmd=("$CLI" create --map "$3" --retries 1 --json --quiet "$loop" "$2") ;;
    ddrescue) cmd=(ddrescue -d "$loop" "$2" "$3") ;;
    ddrescue-n) cmd=(ddrescue -d -n "$loop" "$2" "$3") ;;
    *) echo "rescue: unknown tool $1" >&2; exit 2 ;;
  esac
}

write_meta() {  # DIR LAYOUT DELAY TOOL IMAGE
  python3 -c 'import json, sys
d, layout, delay, tool, image, ref, size = sys.argv[1:]
json.dump({"layout": layout, "delay_ms": int(delay), "tool": tool, "image": image,
           "reference": ref, "size": int(size)}, open(d + "/meta.json", "w"), indent=1)' \
    "$1" "$2" "$3" "$4" "$5" "$work/ref.bin" "$size"
}

echo "rescue: $SIZE_MIB MiB of random data; layouts: $LAYOUTS; delays: $DELAYS ms; raw data in $OUT"
head -c "$size" /dev/urandom >"$work/ref.bin"
mkdir -p "$OUT" "$work/layouts"
for layout in $LAYOUTS; do
  python3 "$py" layout "$layout" "$size" "$SEED" "$work/layouts/$layout.txt"
done

one_run() {  # LAYOUT DELAY TOOL DIR
  local layout=$1 delay=$2 tool=$3 dir=$4 img="$work/image"
  rm -rf "$dir" "$img"
  mkdir -p "$dir"
  if [ "$tool" = ours-map ] && [ -z "$has_map" ]; then
    echo "  $layout ${delay} ms $tool: skipped (sectorwise-cli create has no --map yet)"
    rmdir "$dir" "$(dirname "$dir")" 2>/dev/null || true
    return 1
  fi
  cp "$work/layouts/$layout.txt" "$dir/layout.txt"
  write_meta "$dir" "$layout" "$delay" "$tool" "$img"
  start_disk "$dir/layout.txt" "$delay" "$dir/faultdisk.log"
  tool_command "$tool" "$img" "$dir/mapfile"
  # Ours records when each byte was finished: the fault disk's log would also count the
  # good parts of a big read that failed as a whole.
  SW_TRACE_RESCUE="$dir/progress.trace" python3 "$py" run "$mnt/ctl" "$dir" "$TIMEOUT" -- "${cmd[@]}" || true
  stop_disk
  python3 "$py" analyze "$dir"
  return 0
}

if [ "$INTERRUPT" = 1 ]; then
  for layout in $LAYOUTS; do
    for delay in $DELAYS; do
      for tool in $INTERRUPT_TOOLS; do
        base="$OUT/interrupt/$layout/${delay}ms/$tool"
        one_run "$layout" "$delay" "$tool" "$base/full" || continue
        full_wall=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["wall"])' "$base/full/meta.json")
        mv "$work/image" "$work/full.img"
        dir="$base/resumed"
        img="$work/image"
        rm -rf "$dir" "$img"
        mkdir -p "$dir"
        cp "$work/layouts/$layout.txt" "$dir/layout.txt"
        write_meta "$dir" "$layout" "$delay" "$tool" "$img"
        echo "  $layout ${delay} ms $tool: stopped at 25/50/75 % of ${full_wall} s and resumed"
        start_disk "$dir/layout.txt" "$delay" "$dir/faultdisk.log"
        tool_command "$tool" "$img" "$dir/mapfile"
        python3 "$py" resume-sequence "$mnt/ctl" "$dir" "$full_wall" "$TIMEOUT" -- "${cmd[@]}"
        stop_disk
        python3 "$py" interrupt-check "$dir" "$work/full.img" "$img" || status=1
        rm -f "$work/full.img" "$img"
      done
    done
  done
  exit "${status:-0}"
fi

for layout in $LAYOUTS; do
  for delay in $DELAYS; do
    for tool in $TOOLS; do
      for i in $(seq "$REPEAT"); do
        one_run "$layout" "$delay" "$tool" "$OUT/$layout/${delay}ms/$tool/run$i" || break
        rm -f "$work/image"
      done
    done
  done
done

python3 "$py" table "$OUT" | tee "$OUT/table.md"
