#!/usr/bin/env python3
"""Times shell commands in rounds: every round runs each line once, so a drift in the
machine's speed lands on all lines alike instead of on whichever line hyperfine happened
to be timing back to back. Each round runs the lines in an order of its own (shuffled
with a fixed seed, so a rerun takes the same orders): what a line leaves behind (freed
memory, written-back pages) then does not always fall on the same next line.

  rounds.py --runs N --warmup W --export-json FILE --cleanup CMD [--retake-stolen SHARE] \\
            -n NAME --prepare CMD COMMAND  [-n NAME --prepare CMD COMMAND ...]

Every run is: the line's prepare (not timed), the command (timed, wall clock), the
cleanup (not timed). A command that fails stops the whole benchmark. The JSON has
hyperfine's shape ({"results": [{"command": NAME, "median", "min", "max", "mean",
"times", "cpu", "steal"}]}); the times are less the cost of starting an empty shell
command. "cpu" holds, per run, the processor time the command's processes used (user and
system, in seconds); "steal" holds, per run, the processor time the hypervisor gave to
others while this machine waited for it (the steal column of /proc/stat, all processors
together, in seconds): on a shared host it tells a slow run of ours from a run the
machine was taken from.

With --retake-stolen SHARE, a run during which the host took more than SHARE of the
machine's processor time (steal over wall time times processors) is run again, at most
twice, each time once the host has been quiet for half a second (waiting at most 30 s);
of its attempts the least stolen from counts. Every line is treated alike; the
JSON keeps the attempts that did not count under "retaken" (time and steal each).
"""
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time


def parse(argv):
    opts = {"runs": 7, "warmup": 1, "export": None, "cleanup": None, "retake": 0.0}
    lines = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--runs":
            opts["runs"] = int(argv[i + 1]); i += 2
        elif a == "--warmup":
            opts["warmup"] = int(argv[i + 1]); i += 2
        elif a == "--export-json":
            opts["export"] = argv[i + 1]; i += 2
        elif a == "--cleanup":
            opts["cleanup"] = argv[i + 1]; i += 2
        elif a == "--retake-stolen":
            opts["retake"] = float(argv[i + 1]); i += 2
        elif a == "-n":
            if argv[i + 2] != "--prepare":
                sys.exit(f"rounds.py: -n {argv[i + 1]} must be followed by --prepare CMD COMMAND")
            lines.append({"name": argv[i + 1], "prepare": argv[i + 3], "command": argv[i + 4],
                          "times": [], "cpu": [], "steal": [], "retaken": []})
            i += 5
        else:
            sys.exit(f"rounds.py: unexpected argument {a!r}")
    if not lines:
        sys.exit("rounds.py: no lines to time")
    return opts, lines


def shell(cmd, what):
    r = subprocess.run(["/bin/sh", "-c", cmd], stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit(f"rounds.py: {what} exited with {r.returncode}: {cmd}")


def stolen_seconds():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    # cpu user nice system idle iowait irq softirq steal ...
    return int(fields[8]) / os.sysconf("SC_CLK_TCK") if len(fields) > 8 else 0.0


def children_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, what):
    """Wall-clock seconds, processor seconds of the command, seconds stolen meanwhile."""
    steal, cpu = stolen_seconds(), children_cpu_seconds()
    start = time.perf_counter()
    shell(cmd, what)
    wall = time.perf_counter() - start
    return wall, children_cpu_seconds() - cpu, stolen_seconds() - steal


def wait_for_quiet(share, processors, longest=30.0):
    """Before a run is taken again: waits until the host takes no more than share of the
    processors over half a second, at most longest seconds. A host busy for a minute
    would otherwise steal from every attempt alike."""
    deadline = time.monotonic() + longest
    while time.monotonic() < deadline:
        before = stolen_seconds()
        time.sleep(0.5)
        if (stolen_seconds() - before) / (0.5 * processors) <= share:
            return


def main():
    opts, lines = parse(sys.argv[1:])
    empty = statistics.median(timed("true", "an empty command")[0] for _ in range(21))
    total = opts["warmup"] + opts["runs"]
    order = random.Random(1)
    processors = os.cpu_count() or 1
    stolen_share = lambda run: run[2] / (run[0] * processors)
    for r in range(total):
        for line in order.sample(lines, len(lines)):
            attempts = []
            while True:
                shell(line["prepare"], f"the prepare of {line['name']}")
                attempts.append(timed(line["command"], line["name"]))
                if opts["cleanup"]:
                    shell(opts["cleanup"], "the cleanup")
                if r < opts["warmup"] or not opts["retake"] or len(attempts) == 3 or \
                        stolen_share(attempts[-1]) <= opts["retake"]:
                    break
                wait_for_quiet(opts["retake"], processors)
            if r >= opts["warmup"]:
                kept = min(attempts, key=stolen_share)
                t, cpu, steal = kept
                line["times"].append(t - empty)
                line["cpu"].append(cpu)
                line["steal"].append(steal)
                line["retaken"] += [{"time": a[0] - empty, "steal": a[2]} for a in attempts if a is not kept]
        print(f"  round {r + 1} of {total}" + (" (warm-up)" if r < opts["warmup"] else ""), flush=True)
    results = []
    print(f"  {'line':<16}{'median s':>10}{'min s':>9}{'max s':>9}")
    for line in lines:
        t = line["times"]
        results.append({"command": line["name"], "median": statistics.median(t), "min": min(t), "max": max(t),
                        "mean": statistics.fmean(t), "times": t,
                        "cpu": line["cpu"], "steal": line["steal"], "retaken": line["retaken"]})
        print(f"  {line['name']:<16}{statistics.median(t):>10.3f}{min(t):>9.3f}{max(t):>9.3f}")
    if opts["export"]:
        with open(opts["export"], "w") as f:
            json.dump({"results": results}, f)


if __name__ == "__main__":
    main()
