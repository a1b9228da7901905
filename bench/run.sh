#!/usr/bin/env bash
# Times sectorwise-cli against dd (and ddrescue) on three volumes, the lines run in
# shuffled rounds (bench/rounds.py) with the page cache dropped before every run (and a
# run taken again where the host took this machine's processors meanwhile), and prints
# each pass's ratio to dd and to its physical limit measured in the same run, the spread
# of the runs, and our peak RSS:
#   ram   a 1 GiB loop device over a file in /dev/shm; images in /dev/shm
#   disk  a 2 GiB loop device with direct I/O over a file on the machine's own disk;
#         images on that disk
#   4k    the RAM volume again through a loop device with 4096-byte logical sectors,
#         with a byte-exact round trip
#   targets  one 256 MiB image restored onto one and onto four RAM-backed drives, each
#         held to 100 MiB/s of writes by a cgroup v1 blkio throttle (cards and sticks are
#         independent devices written in parallel), beside dd to each in turn and one dd
#         through tee to four dd's
#
# Each volume case also clones the volume onto the target drive, against its physical
# limit: reading the source (read-only) or writing the target (write-target).
#
# It also times what images people keep cost: a create with SHA-256 beside sha256sum of
# the volume read by dd, a restore with its read-back beside dd followed by cmp, a
# zstd-compressed create beside dd | zstd -T0, and the allocated size of a sparse image of
# a volume that is 3/4 zeros. BASE_CLI names a sectorwise-cli built from an earlier commit:
# its create, scan and restore run in the same rounds, so that a change is priced against
# the run's own spread.
#
#   sudo bench/run.sh                        # builds a Release sectorwise-cli in build-bench/
#   sudo CLI=/path/to/sectorwise-cli RUNS=7 CASES="ram disk" bench/run.sh
#   sudo BASE_CLI=/tmp/base/sectorwise-cli CASES=ram bench/run.sh
#   sudo HOLD_PAGE_REPORTING=0 CASES=ram bench/run.sh   # leaves free page reporting as it is
#
# Needs root (loop devices, drop_caches), dd, ddrescue, GNU time, python3,
# sha256sum, cmp and zstd.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
RUNS=${RUNS:-7}
CASES=${CASES:-"ram disk 4k targets"}
OUT=${OUT:-/tmp/sectorwise-bench}
DISK_DIR=${DISK_DIR:-/var/tmp}
# A run during which the host took more than this share of the machine's processors
# (steal, /proc/stat) is run again (bench/rounds.py --retake-stolen); 0 keeps every run.
STEAL_SHARE=${STEAL_SHARE:-0.05}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (loop devices and drop_caches)" >&2
  exit 2
fi
for tool in dd ddrescue losetup python3 /usr/bin/time sha256sum cmp zstd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

if [ -z "${CLI:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSW_BUILD_TESTS=ON -DSW_BUILD_WINDOW=ON >/dev/null
  ninja -C "$repo/build-bench" sectorwise-cli sw_stall_probe >/dev/null
  CLI="$repo/build-bench/cli/sectorwise-cli"
  STALL_PROBE=${STALL_PROBE:-"$repo/build-bench/tests/window/sw_stall_probe"}
fi

loops=()
dirs=()
knobs=()
# Every step goes on past a failure (set -e holds in the trap too): the knobs first, and a
# directory a stopped run's last command was still writing into must not keep them held.
cleanup() {
  for k in "${knobs[@]}"; do echo "${k#*=}" >"${k%%=*}" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  for d in "${dirs[@]}"; do rm -rf "$d" 2>/dev/null || rm -rf "$d" || true; done
  rmdir /sys/fs/cgroup/blkio/sectorwise-bench 2>/dev/null || true  # the targets case's cgroup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A virtual machine's kernel may hand the pages it frees back to its host (free page
# reporting), and the host must back such a page again when it is next written: a 1 GiB
# write into new tmpfs pages then takes two to three times its usual processor time, for
# dd as for us, in whichever run the allocator happens to give reported pages. Where the
# kernel lets the reporting wait (the two knobs below are not in every kernel), it is held
# back for the benchmark's duration, so that pages freed by one run and taken by the next
# stay backed and the runs time the programs, not the host's paging. HOLD_PAGE_REPORTING=0
# leaves the machine as it is. The knobs are put back on exit.
reporting=/sys/module/page_reporting/parameters
if [ "${HOLD_PAGE_REPORTING:-1}" != 0 ] && [ -w "$reporting/min_free_ms" ] && [ -w "$reporting/max_waiting_mib" ]; then
  knobs+=("$reporting/min_free_ms=$(cat "$reporting/min_free_ms")"
          "$reporting/max_waiting_mib=$(cat "$reporting/max_waiting_mib")")
  # The longest wait the kernel takes (5 minutes here), and more memory than the machine has.
  for ms in 300000 100000 60000; do echo "$ms" >"$reporting/min_free_ms" 2>/dev/null && break; done
  echo $(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 + 1)) >"$reporting/max_waiting_mib"
  echo "bench: free page reporting held back for the runs (min_free_ms $(cat "$reporting/min_free_ms")," \
       "max_waiting_mib $(cat "$reporting/max_waiting_mib"); put back on exit)"
fi

mkdir -p "$OUT"
drop='sync; echo 3 > /proc/sys/vm/drop_caches'
summary="$OUT/summary.json"
echo "[]" >"$summary"

# make_source FILE MIB: 3/4 random bytes, 1/4 zeros, all of it allocated.
make_source() {
  local random_mib=$(($2 * 3 / 4))
  head -c "$((random_mib * 1024 * 1024))" /dev/urandom >"$1"
  dd if=/dev/zero bs=1M count=$(($2 - random_mib)) status=none >>"$1"
}

# run_case NAME WORKDIR MIB "LOSETUP OPTIONS"
run_case() {
  local name=$1 work=$2 mib=$3 opts=$4
  local src=$work/src.bin dst=$work/dst.bin img=$work/x.img map=$work/x.map restore_img=$work/restore.img
  local zimg=$work/x.img.zst zdd=$work/dd.img.zst
  make_source "$src" "$mib"
  dd if=/dev/zero of="$dst" bs=1M count="$mib" status=none
  cp "$src" "$restore_img"
  local lsrc ldst
  # shellcheck disable=SC2086
  lsrc=$(losetup --find --show $opts "$src"); loops+=("$lsrc")
  # shellcheck disable=SC2086
  ldst=$(losetup --find --show $opts "$dst"); loops+=("$ldst")
  local json=$OUT/$name.json
  echo
  echo "== $name: $mib MiB, source $lsrc, target $ldst (losetup $opts), images in $work, $RUNS runs each"
  local base=()
  if [ -n "${BASE_CLI:-}" ]; then
    base=(-n "create-base" --prepare "rm -f $img ${img}.partial; $drop" "$BASE_CLI create $lsrc $img --quiet"
          -n "scan-base" --prepare "$drop" "$BASE_CLI scan $lsrc --quiet"
          -n "restore-base" --prepare "$drop" "$BASE_CLI restore $restore_img $ldst --yes --no-verify --quiet")
  fi
  # Every line that writes a file makes it durable, as our passes do (fsync on tmpfs is free).
  # create: XXH3-128 and a sparse image, as by default. restore: without its read-back,
  # as dd writes; restore-verify reads the volume back, as dd followed by cmp does.
  python3 "$here/rounds.py" --runs "$RUNS" --warmup 1 --export-json "$json" --retake-stolen "$STEAL_SHARE" \
    --cleanup "rm -f $img ${img}.partial ${img}.sha256 $map $zimg ${zimg}.partial $zdd" \
    -n "create"      --prepare "rm -f $img ${img}.partial; $drop" "$CLI create $lsrc $img --quiet" \
    "${base[@]}" \
    -n "create-sha256" --prepare "rm -f $img ${img}.partial ${img}.sha256; $drop" "$CLI create $lsrc $img --sha256 --quiet" \
    -n "dd-sha256sum" --prepare "$drop" "dd if=$lsrc bs=4M iflag=direct status=none | sha256sum" \
    -n "create-zst"  --prepare "rm -f $zimg ${zimg}.partial; $drop" "$CLI create $lsrc $zimg --quiet" \
    -n "dd-zstd"     --prepare "rm -f $zdd; $drop" "dd if=$lsrc bs=4M iflag=direct status=none | zstd -T0 -q -o $zdd" \
    -n "dd-create"   --prepare "rm -f $img; $drop" "dd if=$lsrc of=$img bs=4M iflag=direct conv=fsync status=none" \
    -n "ddrescue"    --prepare "rm -f $img $map; $drop" "ddrescue -d -q $lsrc $img $map" \
    -n "read-only"   --prepare "$drop" "dd if=$lsrc of=/dev/null bs=4M iflag=direct status=none" \
    -n "write-only"  --prepare "rm -f $img; $drop" "dd if=/dev/zero of=$img bs=4M count=$((mib / 4)) conv=fsync status=none" \
    -n "scan"        --prepare "$drop" "$CLI scan $lsrc --quiet" \
    -n "restore"     --prepare "$drop" "$CLI restore $restore_img $ldst --yes --no-verify --quiet" \
    -n "dd-restore"  --prepare "$drop" "dd if=$restore_img of=$ldst bs=4M oflag=direct conv=fsync status=none" \
    -n "restore-verify" --prepare "$drop" "$CLI restore $restore_img $ldst --yes --quiet" \
    -n "dd-restore-cmp" --prepare "$drop" "dd if=$restore_img of=$ldst bs=4M oflag=direct conv=fsync status=none && cmp $restore_img $ldst" \
    -n "clone"       --prepare "$drop" "$CLI clone $lsrc $ldst --yes --no-verify --quiet" \
    -n "dd-clone"    --prepare "$drop" "dd if=$lsrc of=$ldst bs=4M iflag=direct oflag=direct conv=fsync status=none" \
    -n "write-target" --prepare "$drop" "dd if=/dev/zero of=$ldst bs=4M count=$((mib / 4)) oflag=direct conv=fsync status=none"

  # The copies must be right, or the times mean nothing.
  rm -f "$img"
  "$CLI" create "$lsrc" "$img" --quiet >/dev/null
  cmp "$src" "$img" || { echo "bench: $name: the created image differs from the source" >&2; exit 1; }
  dd if=/dev/zero of="$ldst" bs=4M oflag=direct status=none 2>/dev/null || true
  "$CLI" restore "$img" "$ldst" --yes --quiet >/dev/null
  cmp "$src" "$ldst" || { echo "bench: $name: the restored volume differs from the image" >&2; exit 1; }
  dd if=/dev/zero of="$ldst" bs=4M oflag=direct status=none 2>/dev/null || true
  "$CLI" clone "$lsrc" "$ldst" --yes --quiet >/dev/null
  cmp "$src" "$ldst" || { echo "bench: $name: the cloned volume differs from the source" >&2; exit 1; }
  echo "$name: created image, restored and cloned volume are byte-equal to the source"
  rm -f "$zimg"
  "$CLI" create "$lsrc" "$zimg" --quiet >/dev/null
  zstd -dcq "$zimg" | cmp - "$src" || { echo "bench: $name: the zstd image does not decode to the source" >&2; exit 1; }
  local zbytes
  zbytes=$(stat -c %s "$zimg")
  rm -f "$zimg"

  # A sparse image of a volume that is 3/4 zeros: its allocated size against its length.
  local zeros=$work/zeros.bin zeros_img=$work/zeros.img
  head -c "$((mib / 4 * 1024 * 1024))" /dev/urandom >"$zeros"
  truncate -s "$((mib * 1024 * 1024))" "$zeros"
  local lzeros
  # shellcheck disable=SC2086
  lzeros=$(losetup --find --show $opts "$zeros"); loops+=("$lzeros")
  "$CLI" create "$lzeros" "$zeros_img" --quiet >/dev/null
  cmp "$zeros" "$zeros_img" || { echo "bench: $name: the sparse image differs from its volume" >&2; exit 1; }
  local sparse_alloc sparse_len
  sparse_alloc=$(($(stat -c %b "$zeros_img") * $(stat -c %B "$zeros_img")))
  sparse_len=$(stat -c %s "$zeros_img")
  losetup -d "$lzeros"; rm -f "$zeros" "$zeros_img"

  # Peak resident set of each of our commands (GNU time, KiB).
  rss() { /usr/bin/time -f %M -o "$OUT/rss" "$@" >/dev/null; cat "$OUT/rss"; }
  rm -f "$img"
  local rc rs rr rl
  rc=$(rss "$CLI" create "$lsrc" "$img" --quiet)
  rs=$(rss "$CLI" scan "$lsrc" --quiet)
  rr=$(rss "$CLI" restore "$restore_img" "$ldst" --yes --quiet)
  rl=$(rss "$CLI" clone "$lsrc" "$ldst" --yes --quiet)
  rm -f "$img"
  python3 - "$summary" "$name" "$json" "$rc" "$rs" "$rr" "$rl" "$((mib * 1024 * 1024))" "$zbytes" "$sparse_alloc" "$sparse_len" <<'EOF'
import json, sys
path, name, run, rc, rs, rr, rl, size, zbytes, salloc, slen = sys.argv[1:12]
results = {r["command"]: r for r in json.load(open(run))["results"]}
summary = json.load(open(path))
summary.append({"case": name, "results": results,
                "rss_kib": {"create": int(rc), "scan": int(rs), "restore": int(rr), "clone": int(rl)},
                "bytes": int(size), "zst_bytes": int(zbytes), "sparse_allocated": int(salloc), "sparse_length": int(slen)})
json.dump(summary, open(path, "w"))
EOF
}

# run_targets WORKDIR: one image onto one and onto four drives of their own, each held to
# 100 MiB/s of writes by a blkio throttle on its device for the processes of a cgroup the
# timed commands run in.
run_targets() {
  local work=$1 mib=256 bps=$((100 * 1024 * 1024))
  local img=$work/img cg=/sys/fs/cgroup/blkio/sectorwise-bench
  if [ ! -w /sys/fs/cgroup/blkio/cgroup.procs ]; then
    echo "bench: targets: no cgroup v1 blkio controller here; the case is left out" >&2
    return
  fi
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$img"
  mkdir -p "$cg"
  local t=() i l
  for i in 1 2 3 4; do
    truncate -s "${mib}M" "$work/t$i"
    l=$(losetup --find --show "$work/t$i"); loops+=("$l"); t+=("$l")
    echo "$(lsblk -dno MAJ:MIN "$l" | tr -d ' ') $bps" >"$cg/blkio.throttle.write_bps_device"
  done
  # The command runs in the cgroup, and so does every process it starts.
  throttled() { echo "/bin/bash -c 'echo \$\$ > $cg/cgroup.procs; $*'"; }
  local json=$OUT/targets.json
  local to=()
  for l in "${t[@]}"; do to+=(">(dd of=$l bs=4M iflag=fullblock oflag=direct conv=fsync status=none)"); done
  echo
  echo "== targets: a $mib MiB image onto ${t[*]}, each written at most 100 MiB/s, $RUNS runs each"
  python3 "$here/rounds.py" --runs "$RUNS" --warmup 1 --export-json "$json" --retake-stolen "$STEAL_SHARE" \
    -n "restore-1"  --prepare "$drop" "$(throttled "$CLI restore $img ${t[0]} --yes --no-verify --quiet")" \
    -n "restore-4"  --prepare "$drop" "$(throttled "$CLI restore $img ${t[*]} --yes --no-verify --quiet")" \
    -n "dd-each"    --prepare "$drop" \
        "$(throttled "for d in ${t[*]}; do dd if=$img of=\$d bs=4M oflag=direct conv=fsync status=none; done")" \
    -n "dd-tee"     --prepare "$drop" "$(throttled "dd if=$img bs=4M status=none | tee ${to[*]} >/dev/null; wait")"
  for l in "${t[@]}"; do
    cmp "$img" "$l" || { echo "bench: targets: $l differs from the image" >&2; exit 1; }
  done
  rss() { /usr/bin/time -f %M -o "$OUT/rss" "$@" >/dev/null; cat "$OUT/rss"; }
  local r1 r4
  r1=$(rss "$CLI" restore "$img" "${t[0]}" --yes --quiet)
  r4=$(rss "$CLI" restore "$img" "${t[@]}" --yes --quiet)
  for l in "${t[@]}"; do echo "$(lsblk -dno MAJ:MIN "$l" | tr -d ' ') 0" >"$cg/blkio.throttle.write_bps_device"; done
  rmdir "$cg" 2>/dev/null || true
  python3 - "$summary" "$json" "$r1" "$r4" "$((mib * 1024 * 1024))" <<'EOF'
import json, sys
path, run, r1, r4, size = sys.argv[1:6]
results = {r["command"]: r for r in json.load(open(run))["results"]}
summary = json.load(open(path))
summary.append({"case": "targets", "results": results, "rss_kib": {"restore-1": int(r1), "restore-4": int(r4)},
                "bytes": int(size)})
json.dump(summary, open(path, "w"))
EOF
}

for c in $CASES; do
  case "$c" in
    ram)  w=$(mktemp -d /dev/shm/sectorwise-bench.XXXXXX); dirs+=("$w"); run_case ram "$w" 1024 "" ;;
    disk) w=$(mktemp -d "$DISK_DIR/sectorwise-bench.XXXXXX"); dirs+=("$w"); run_case disk "$w" 2048 "--direct-io=on" ;;
    4k)   w=$(mktemp -d /dev/shm/sectorwise-bench.XXXXXX); dirs+=("$w"); run_case 4k "$w" 1024 "--sector-size 4096" ;;
    targets) w=$(mktemp -d /dev/shm/sectorwise-bench.XXXXXX); dirs+=("$w"); run_targets "$w" ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
done

# The window's event loop while a scan reports at full speed: the longest gap between
# the ticks of a 1 ms timer (target: under 50 ms). A 16 GiB sparse RAM-backed volume
# keeps the scan running for about a second.
stall_ms=""
if [ -n "${STALL_PROBE:-}" ] && [ -x "$STALL_PROBE" ]; then
  echo
  echo "window event-loop stall during a 16 GiB scan:"
  stall_out=$(QT_QPA_PLATFORM=offscreen "$STALL_PROBE" 16384 /dev/shm 2>&1) || true
  echo "$stall_out"
  stall_ms=$(echo "$stall_out" | sed -n 's/.*longest event-loop stall: \([0-9.]*\) ms.*/\1/p' | head -1)
fi

python3 - "$summary" "${stall_ms:-}" <<'EOF'
import json, statistics, sys
summary = json.load(open(sys.argv[1]))
stall = sys.argv[2]
failed = False
def check(label, value, limit, fmt="{:.2f}"):
    global failed
    ok = value <= limit
    failed |= not ok
    print(f"  {label:<44} {fmt.format(value):>8}  (target <= {fmt.format(limit)})  {'met' if ok else 'MISSED'}")
for case in summary:
    r = case["results"]
    med = lambda n: r[n]["median"]
    print(f"\n{case['case']}")
    if case["case"] == "targets":
        for n, x in r.items():
            print(f"  {n:<16}{x['median']:>10.3f} s  ({x['min']:.3f} to {x['max']:.3f})")
        check("restore onto 4 / onto 1 (each 100 MiB/s)", med("restore-4") / med("restore-1"), 1.30)
        print(f"  restore onto 4 / dd to each in turn = {med('restore-4') / med('dd-each'):.2f}; "
              f"/ dd | tee to 4 dd = {med('restore-4') / med('dd-tee'):.2f}")
        check("peak RSS restore onto 1 (MiB)", case["rss_kib"]["restore-1"] / 1024, 64, "{:.1f}")
        check("peak RSS restore onto 4 (MiB)", case["rss_kib"]["restore-4"] / 1024, 64 + 3 * 16, "{:.1f}")
        continue
    # For the slowest run against the middle of the runs: the processor time the command
    # used, and the time the host took from the machine meanwhile (steal). A slow run
    # that used no more processor time and was not stolen from was slowed where these
    # figures do not look: the devices, the loop device's kernel workers, the host.
    print(f"  {'line':<16}{'median s':>10}{'min s':>9}{'max s':>9}{'max/median':>12}"
          f"{'cpu slowest/median s':>23}{'steal slowest/median s':>25}")
    for n, x in r.items():
        slowest = x["times"].index(x["max"])
        cpu, steal = x["cpu"], x["steal"]
        print(f"  {n:<16}{x['median']:>10.3f}{x['min']:>9.3f}{x['max']:>9.3f}{x['max'] / x['median']:>12.2f}"
              f"{cpu[slowest]:>14.2f} / {statistics.median(cpu):<6.2f}"
              f"{steal[slowest]:>15.2f} / {statistics.median(steal):.2f}")
    retaken = sum(len(x["retaken"]) for x in r.values())
    print(f"  runs retaken because the host took the processors meanwhile: {retaken}"
          f" (the runs counted: {sum(len(x['times']) for x in r.values())})")
    limit_create = max(med("read-only"), med("write-only"))
    check("create / max(read-only, write-only)", med("create") / limit_create, 1.15)
    check("create / dd create", med("create") / med("dd-create"), 0.75)
    check("clone / max(read-only, write-target)", med("clone") / max(med("read-only"), med("write-target")), 1.15)
    print(f"  clone / dd clone = {med('clone') / med('dd-clone'):.2f}")
    check("scan / dd read-only", med("scan") / med("read-only"), 1.00)
    check("restore / dd restore", med("restore") / med("dd-restore"), 0.80)
    mbs = lambda n: case["bytes"] / 1e6 / med(n)
    if "create-base" in r:
        for line in ("create", "scan", "restore"):
            t, b = r[line]["times"], r[line + "-base"]["times"]
            print(f"  {line} / {line} of BASE_CLI = {med(line) / med(line + '-base'):.2f}"
                  f" ({med(line):.3f} s, {min(t):.3f} to {max(t):.3f}; base {med(line + '-base'):.3f} s,"
                  f" {min(b):.3f} to {max(b):.3f})")
    check("create-sha256 / max(create, dd | sha256sum)", med("create-sha256") / max(med("create"), med("dd-sha256sum")), 1.10)
    print(f"  create-sha256 {mbs('create-sha256'):.0f} MB/s, dd | sha256sum {mbs('dd-sha256sum'):.0f} MB/s")
    print(f"  restore-verify / (dd restore; cmp) = {med('restore-verify') / med('dd-restore-cmp'):.2f}; "
          f"restore-verify / restore = {med('restore-verify') / med('restore'):.2f}")
    check("create-zst / (dd | zstd -T0)", med("create-zst") / med("dd-zstd"), 1.20)
    print(f"  create-zst {mbs('create-zst'):.0f} MB/s, ratio {case['bytes'] / case['zst_bytes']:.2f}; "
          f"dd | zstd -T0 {mbs('dd-zstd'):.0f} MB/s")
    check("sparse image allocated / length (3/4 zeros)", case["sparse_allocated"] / case["sparse_length"], 0.30)
    for n in ("create", "scan", "restore"):
        check(f"{n} max / median", r[n]["max"] / r[n]["median"], 1.5)
    for n, kib in case["rss_kib"].items():
        check(f"peak RSS {n} (MiB)", kib / 1024, 64, "{:.1f}")
    print(f"  ddrescue -d / dd create = {med('ddrescue') / med('dd-create'):.2f}")
if stall:
    print()
    check("window stall during a 16 GiB scan (ms)", float(stall), 50, "{:.1f}")
sys.exit(1 if failed else 0)
EOF
