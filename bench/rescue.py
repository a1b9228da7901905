#!/usr/bin/env python3
"""Helpers of bench/rescue.sh: bad-sector layouts, one timed run of a tool against the
fault disk, the analysis of a run, and the markdown table.

  rescue.py layout NAME SIZE SEED RANGES_FILE        writes the fault disk's ranges file
  rescue.py run CTL RUN_DIR TIMEOUT -- COMMAND...     arms, runs, disarms, records timings
  rescue.py analyze RUN_DIR                           writes RUN_DIR/result.json
  rescue.py table OUT_DIR                             prints the markdown table
  rescue.py resume-sequence CTL RUN_DIR TOTAL TIMEOUT -- COMMAND...
                                                      the same, stopped with SIGINT at 25, 50
                                                      and 75 % of TOTAL seconds and resumed
  rescue.py interrupt-check RUN_DIR REF_IMAGE IMAGE   checks a resumed sequence of runs

A run directory holds: layout.txt (the ranges), meta.json (what was run), faultdisk.log
(the fault disk's read log), counters.txt (its ctl after the run), tool.out (stdout,
ours: --json; ddrescue: its screen) and, for ddrescue, the mapfile, plus the image.
"""
import contextlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

SECTOR = 512


# ---- layouts ----

def layout(name, size, seed):
    """Sorted, disjoint, non-adjacent bad ranges (offset, length) in bytes."""
    rng = random.Random(f"{name}:{seed}")
    sectors = size // SECTOR

    def place(lengths):
        # Random sector positions with at least one good sector between two ranges.
        taken = []
        for n in lengths:
            for _ in range(10000):
                start = rng.randrange(1, sectors - n - 1)
                if all(start + n + 1 <= s or s + m + 1 <= start for s, m in taken):
                    taken.append((start, n))
                    break
            else:
                raise SystemExit(f"cannot place {len(lengths)} ranges in {size} bytes")
        return sorted((s * SECTOR, n * SECTOR) for s, n in taken)

    if name == "isolated":        # 20 isolated bad 512-byte sectors
        return place([1] * 20)
    if name == "clusters":        # 5 bad clusters of 64 KiB
        return place([128] * 5)
    if name == "stretch":         # one bad 4 MiB stretch
        return place([8192])
    if name == "scattered":       # 1 % of sectors, in clusters of 1 to 127 sectors
        want = sectors // 100
        lengths = []
        while sum(lengths) < want:
            lengths.append(min(rng.randint(1, 127), want - sum(lengths)))
        return _place_fast(rng, sectors, lengths)
    raise SystemExit(f"unknown layout {name}")


def _place_fast(rng, sectors, lengths):
    # Many ranges: pick starts on a shuffled grid of slots, each slot wider than the
    # longest cluster plus a gap, so ranges never touch, then jitter inside the slot.
    slot = 128 + 1
    slots = list(range(1, sectors // slot - 1))
    rng.shuffle(slots)
    out = []
    for n, k in zip(lengths, slots):
        start = k * slot + rng.randrange(0, slot - n)
        out.append((start * SECTOR, n * SECTOR))
    return sorted(out)


def read_layout(path):
    ranges = []
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].strip()
            if line:
                kind, off, length = line.split(":")[:3]
                ranges.append((int(off), int(length)))
    return sorted(ranges)


# ---- one run ----

def read_counters(ctl):
    counters = {}
    with open(ctl) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2 and not fields[0][0].isdigit():
                counters[fields[0]] = int(fields[1])
    return counters


def run(ctl, run_dir, timeout, command):
    """Arms the fault disk, runs command, and on a timeout asks it to stop with SIGINT
    (both tools save their state then), SIGKILL 30 s later."""
    with open(os.path.join(run_dir, "tool.out"), "wb") as out, \
         open(os.path.join(run_dir, "tool.err"), "wb") as err:
        with open(ctl, "w") as c:
            c.write("arm\n")
        start = time.monotonic()
        proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        timed_out = False
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.send_signal(signal.SIGINT)
            try:
                code = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = proc.wait()
        end = time.monotonic()
        counters = read_counters(ctl)  # also flushes the log
        with open(ctl, "w") as c:
            c.write("disarm\n")
    meta_path = os.path.join(run_dir, "meta.json")
    meta = json.load(open(meta_path)) if os.path.exists(meta_path) else {}
    meta.update({"command": command, "start_monotonic": start, "wall": end - start,
                 "exit_code": code, "timed_out": timed_out, "timeout": timeout,
                 "counters": counters})
    json.dump(meta, open(meta_path, "w"), indent=1)
    return code


def resume_sequence(ctl, run_dir, total, timeout, command):
    """Runs command, stopping it with SIGINT when its running time adds up to 25 %, 50 %
    and 75 % of total (the uninterrupted run's wall time), and lets the fourth run finish.
    The fault disk is armed once, so its log covers the whole sequence."""
    segments = []
    with open(ctl, "w") as c:
        c.write("arm\n")
    start = time.monotonic()
    elapsed = 0.0
    for fraction in (0.25, 0.5, 0.75, None):
        with open(os.path.join(run_dir, f"tool.{len(segments)}.out"), "wb") as out, \
             open(os.path.join(run_dir, f"tool.{len(segments)}.err"), "wb") as err:
            t0 = time.monotonic()
            proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            stopped = False
            try:
                limit = timeout if fraction is None else max(0.0, total * fraction - elapsed)
                code = proc.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                stopped = True
                proc.send_signal(signal.SIGINT)
                try:
                    code = proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    code = proc.wait()
            wall = time.monotonic() - t0
            elapsed += wall
            segments.append({"fraction": fraction, "wall": wall, "exit_code": code, "interrupted": stopped,
                             "stopped_at": time.monotonic()})
            # The map as the stopped run left it: what it says is finished must not be read
            # again by the runs that follow.
            mapfile = next((a for a in reversed(command) if "mapfile" in a), None)
            if stopped and mapfile and os.path.exists(mapfile):
                shutil.copy(mapfile, os.path.join(run_dir, f"mapfile.stop{len(segments) - 1}"))
    counters = read_counters(ctl)
    with open(ctl, "w") as c:
        c.write("disarm\n")
    meta_path = os.path.join(run_dir, "meta.json")
    meta = json.load(open(meta_path)) if os.path.exists(meta_path) else {}
    meta.update({"command": command, "start_monotonic": start, "wall": elapsed, "segments": segments,
                 "counters": counters, "timed_out": segments[-1]["interrupted"],
                 "exit_code": segments[-1]["exit_code"], "timeout": timeout})
    json.dump(meta, open(meta_path, "w"), indent=1)
    for s in segments:
        print(f"  segment up to {s['fraction'] or 'the end'}: {s['wall']:.2f} s, exit {s['exit_code']}"
              f"{', interrupted' if s['interrupted'] else ''}")
    return 0


# ---- analysis ----

def read_log(path):
    """[(monotonic seconds, offset, length, ok)] from the fault disk's log."""
    reads = []
    armed_at = 0.0
    with open(path) as f:
        for line in f:
            if line.startswith("# armed "):
                armed_at = float(line.split()[2])
                continue
            if line.startswith("#") or not line.strip():
                continue
            t, off, length, verdict = line.split()
            reads.append((armed_at + float(t), int(off), int(length), verdict == "ok"))
    return reads


def first_reads(reads, size, start):
    """Times (since start) at which each fraction of the bytes read OK had first been
    read, and the bytes read OK again after their first successful read."""
    sectors = bytearray((size + SECTOR - 1) // SECTOR)
    events = []  # (time, newly covered bytes)
    reread = 0
    unaligned = 0
    for t, off, length, ok in sorted(reads):
        if not ok or length == 0:
            continue
        if off % SECTOR or length % SECTOR:
            unaligned += 1
        s0, s1 = off // SECTOR, (off + length + SECTOR - 1) // SECTOR
        fresh = sectors[s0:s1].count(0)
        reread += (s1 - s0 - fresh) * SECTOR
        if fresh:
            sectors[s0:s1] = b"\x01" * (s1 - s0)
            events.append((t - start, fresh * SECTOR))
    return events, reread, unaligned


def readable_sectors_recovered(image, reference, size, bad):
    """Readable bytes equal in image and reference, compared sector by sector (so a
    zero-filled hole does not count by chance), and the readable bytes that are not."""
    bad_sectors = set()
    for off, length in bad:
        bad_sectors.update(range(off // SECTOR, (off + length) // SECTOR))
    recovered = lost = 0
    chunk = 1 << 20
    with open(reference, "rb") as ref, \
         (open(image, "rb") if os.path.exists(image) else contextlib.nullcontext()) as img:
        for pos in range(0, size, chunk):
            want = ref.read(chunk)
            got = img.read(chunk) if img else b""
            n = len(want)
            first = pos // SECTOR
            bad_here = [s for s in range(first, first + n // SECTOR) if s in bad_sectors] \
                if bad_sectors else []
            if got == want:
                recovered += n - len(bad_here) * SECTOR
                continue
            for i in range(0, n, SECTOR):
                if first + i // SECTOR in bad_sectors:
                    continue
                if got[i:i + SECTOR] == want[i:i + SECTOR]:
                    recovered += SECTOR
                else:
                    lost += SECTOR
    return recovered, lost


def merge(ranges):
    out = []
    for off, length in sorted(ranges):
        if length <= 0:
            continue
        if out and off <= out[-1][0] + out[-1][1]:
            end = max(out[-1][0] + out[-1][1], off + length)
            out[-1] = (out[-1][0], end - out[-1][0])
        else:
            out.append((off, length))
    return out


def overlap(a, b):
    """Bytes in both merged range lists."""
    i = j = total = 0
    while i < len(a) and j < len(b):
        lo = max(a[i][0], b[j][0])
        hi = min(a[i][0] + a[i][1], b[j][0] + b[j][1])
        total += max(0, hi - lo)
        if a[i][0] + a[i][1] < b[j][0] + b[j][1]:
            i += 1
        else:
            j += 1
    return total


def reported_bad(meta, run_dir):
    """(reported bad ranges, bytes the tool left undecided) or (None, note)."""
    tool = meta["tool"]
    if tool.startswith("ours"):
        try:
            report = json.load(open(os.path.join(run_dir, "tool.out")))
        except (OSError, ValueError):
            return None, "no JSON"
        return [tuple(r) for r in report.get("bad_ranges", [])], 0
    mapfile = os.path.join(run_dir, "mapfile")
    if not os.path.exists(mapfile):
        return None, "no mapfile"
    bad, undecided = [], 0
    header_seen = False
    for line in open(mapfile):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        if not header_seen:  # current_pos current_status [current_pass]
            header_seen = True
            continue
        pos, length, status = int(fields[0], 0), int(fields[1], 0), fields[2]
        if status == "-":
            bad.append((pos, length))
        elif status != "+":
            undecided += length
    return bad, undecided


def fmt_bytes(n):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def analyze(run_dir):
    meta = json.load(open(os.path.join(run_dir, "meta.json")))
    size = meta["size"]
    bad = merge(read_layout(os.path.join(run_dir, "layout.txt")))
    bad_bytes = sum(n for _, n in bad)
    readable = size - bad_bytes

    events, reread, unaligned = first_reads(read_log(os.path.join(run_dir, "faultdisk.log")),
                                            size, meta["start_monotonic"])
    # Where the tool kept its own record of finished bytes (ours), the marks come from it:
    # a big read that failed as a whole brought nothing, though the fault disk served
    # its good parts.
    trace = os.path.join(run_dir, "progress.trace")
    if os.path.exists(trace) and os.path.getsize(trace) > 0:
        events, last = [], 0
        with open(trace) as f:
            for line in f:
                t, finished = line.split()
                if int(finished) > last:
                    events.append((float(t) - meta["start_monotonic"], int(finished) - last))
                    last = int(finished)
    marks = {}
    total = 0
    targets = [50, 90, 99, 100]
    for t, n in events:
        total += n
        while targets and total >= readable * targets[0] / 100:
            marks[targets.pop(0)] = t
    recovered, lost = readable_sectors_recovered(meta["image"], meta["reference"], size, bad)

    reported, undecided = reported_bad(meta, run_dir)
    if reported is None:
        exact, detail = "?", undecided
    else:
        rep = merge(reported)
        both = overlap(rep, bad)
        extra = sum(n for _, n in rep) - both
        missed = bad_bytes - both
        exact = "yes" if rep == bad else "no"
        parts = []
        if extra:
            parts.append(f"+{fmt_bytes(extra)} good")
        if missed:
            parts.append(f"-{fmt_bytes(missed)} bad")
        if undecided:
            parts.append(f"{fmt_bytes(undecided)} untried")
        detail = ", ".join(parts)

    result = {
        "layout": meta["layout"], "delay_ms": meta["delay_ms"], "tool": meta["tool"],
        "wall": meta["wall"], "timed_out": meta["timed_out"], "exit_code": meta["exit_code"],
        "readable_bytes": readable, "bad_bytes": bad_bytes,
        "first_read_at": {str(k): v for k, v in marks.items()},
        "bytes_first_read": total, "reread_ok_bytes": reread, "unaligned_requests": unaligned,
        "recovered_bytes": recovered, "readable_lost_bytes": lost,
        "bad_ranges_exact": exact, "bad_ranges_detail": detail,
        "failed_read_requests": meta["counters"].get("failed_read_requests"),
        "read_requests": meta["counters"].get("read_requests"),
    }
    json.dump(result, open(os.path.join(run_dir, "result.json"), "w"), indent=1)
    return result


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def table(out_dir):
    """One row per layout, delay and tool: medians of the times and request counts over
    the repetitions, the worst of the correctness columns."""
    groups = {}
    for root, dirs, files in os.walk(out_dir):
        if root == out_dir and "interrupt" in dirs:
            dirs.remove("interrupt")
        if "result.json" in files:
            r = json.load(open(os.path.join(root, "result.json")))
            groups.setdefault((r["layout"], r["delay_ms"], r["tool"]), []).append(r)
    order = {"isolated": 0, "clusters": 1, "stretch": 2, "scattered": 3}
    tools = {"ours": 0, "ours-skip": 1, "ours-map": 2, "ddrescue": 3, "ddrescue-n": 4}
    keys = sorted(groups, key=lambda k: (order.get(k[0], 9), k[1], tools.get(k[2], 9)))

    def secs(v):
        return "-" if v is None else f"{v:.2f}"

    print("| layout | delay | tool | runs | exit | wall s | 50 % s | 90 % s | 99 % s | 100 % s "
          "| recovered MiB | readable lost | bad ranges exact | failed reads | reads | re-read |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key in keys:
        runs = groups[key]
        # A time mark a run never reached makes the median unknown rather than smaller.
        def mark(k):
            values = [r["first_read_at"].get(k) for r in runs]
            return None if None in values else median(values)
        timeouts = sum(r["timed_out"] for r in runs)
        wall = secs(median([r["wall"] for r in runs])) + (f" ({timeouts} timed out)" if timeouts else "")
        exits = "/".join(sorted({str(r["exit_code"]) for r in runs}))
        lost = max(r["readable_lost_bytes"] for r in runs)
        worst = next((r for r in runs if r["bad_ranges_exact"] != "yes"), runs[0])
        exact = worst["bad_ranges_exact"] + (f" ({worst['bad_ranges_detail']})" if worst["bad_ranges_detail"] else "")
        reread = median([r["reread_ok_bytes"] for r in runs])
        print(f"| {key[0]} | {key[1]} ms | {key[2]} | {len(runs)} | {exits} | {wall} | {secs(mark('50'))} "
              f"| {secs(mark('90'))} | {secs(mark('99'))} | {secs(mark('100'))} "
              f"| {min(r['recovered_bytes'] for r in runs) / 1048576:.3f} "
              f"| {fmt_bytes(lost) if lost else '0'} | {exact} "
              f"| {median([r['failed_read_requests'] for r in runs]):.0f} "
              f"| {median([r['read_requests'] for r in runs]):.0f} "
              f"| {fmt_bytes(reread) if reread else '0'} |")


def finished_areas(mapfile):
    """The '+' blocks of a mapfile, as (offset, length)."""
    areas, status_seen = [], False
    for line in open(mapfile):
        line = line.split("#")[0].split()
        if not line:
            continue
        if not status_seen:
            status_seen = True
            continue
        if line[2] == "+":
            areas.append((int(line[0], 0), int(line[1], 0)))
    return areas


def interrupt_check(run_dir, ref_image, image):
    """A resumed sequence must end with the same image as an uninterrupted run, and no
    run may read again a byte that the map of an earlier stop called finished."""
    meta = json.load(open(os.path.join(run_dir, "meta.json")))
    reads = read_log(os.path.join(run_dir, "faultdisk.log"))
    again = 0
    for i, seg in enumerate(meta.get("segments", [])):
        path = os.path.join(run_dir, f"mapfile.stop{i}")
        if not os.path.exists(path):
            continue
        done = finished_areas(path)
        later = [(off, n) for t, off, n, _ in reads if t > seg["stopped_at"]]
        again += overlap(merge(later), merge(done)) if later and done else 0
    same = subprocess.run(["cmp", "-s", ref_image, image]).returncode == 0
    print(f"interrupt check {run_dir}: image {'equal to' if same else 'DIFFERENT from'} the "
          f"uninterrupted one; bytes read again after a stop's map called them finished: {again}")
    return 0 if same and again == 0 else 1


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "layout":
        name, size, seed, path = argv[2], int(argv[3]), argv[4], argv[5]
        with open(path, "w") as f:
            for off, length in layout(name, size, seed):
                f.write(f"read-always:{off}:{length}\n")
        return 0
    if cmd == "run":
        ctl, run_dir, timeout = argv[2], argv[3], float(argv[4])
        if argv[5] != "--":
            raise SystemExit("usage: rescue.py run CTL RUN_DIR TIMEOUT -- COMMAND...")
        return run(ctl, run_dir, timeout, argv[6:])
    if cmd == "resume-sequence":
        ctl, run_dir, total, timeout = argv[2], argv[3], float(argv[4]), float(argv[5])
        if argv[6] != "--":
            raise SystemExit("usage: rescue.py resume-sequence CTL RUN_DIR TOTAL TIMEOUT -- COMMAND...")
        return resume_sequence(ctl, run_dir, total, timeout, argv[7:])
    if cmd == "analyze":
        r = analyze(argv[2])
        print(f"  {r['layout']} {r['delay_ms']} ms {r['tool']}: {r['wall']:.2f} s"
              f"{' (timeout)' if r['timed_out'] else ''}, exit {r['exit_code']}, "
              f"{r['readable_lost_bytes']} readable bytes lost, bad ranges exact: "
              f"{r['bad_ranges_exact']}, {r['failed_read_requests']} failed reads")
        return 0
    if cmd == "table":
        table(argv[2])
        return 0
    if cmd == "interrupt-check":
        return interrupt_check(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
