#!/usr/bin/env python3
"""Times is-process-running as a whole process against pgrep -x and pidof.

Each tool looks for the same missing name while extra idle processes run, many times over in
alternating order; the CPU time (user + system) of each run comes from wait4. Prints the medians
and the ratios of is-process-running to the others.

With --forms it compares is-process-running's own forms instead (the plain question, --list and
--no-ancestors, each for one missing name), while the extra processes run under a name that the
kernel cuts to 15 bytes and that begins the missing name, so that every form has to complete
every name: each form should cost one walk.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

# pgrep refuses names longer than the 15 bytes the kernel keeps.
MISSING = "zvrpf-missing"
# Longer than the kernel keeps, so that the extras' names are cut.
CUT_NAME = "zvrpf-idle-cut-by-the-kernel"


def cpu_seconds(command):
    quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=quiet)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("program", help="path of is-process-running")
    parser.add_argument("--extra", type=int, default=500, help="idle processes to start")
    parser.add_argument("--runs", type=int, default=300, help="runs of each tool")
    parser.add_argument("--forms", action="store_true",
                        help="compare is-process-running's forms among themselves")
    args = parser.parse_args()

    program = os.path.abspath(args.program)
    sleeper = shutil.which("sleep")
    folder = tempfile.mkdtemp(prefix="zvrpf-bench-")
    if args.forms:
        cut_missing = CUT_NAME + "-missing"
        tools = {
            "is-process-running": [program, cut_missing],
            "--list": [program, "--list", cut_missing],
            "--no-ancestors": [program, "--no-ancestors", cut_missing],
        }
        sleeper = os.path.join(folder, CUT_NAME)
        shutil.copy(shutil.which("sleep"), sleeper)
    else:
        tools = {
            "is-process-running": [program, MISSING],
            "pgrep -x": [shutil.which("pgrep"), "-x", MISSING],
            "pidof": [shutil.which("pidof"), MISSING],
        }
    if None in (command[0] for command in tools.values()):
        sys.exit("pgrep and pidof are needed: apt-get install procps sysvinit-utils")

    idle = [subprocess.Popen([sleeper, "3600"]) for _ in range(args.extra)]
    processes = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
    try:
        times = {name: [] for name in tools}
        order = list(tools)
        for run in range(args.runs):
            for name in order[run % len(order):] + order[:run % len(order)]:
                times[name].append(cpu_seconds(tools[name]))
    finally:
        for process in idle:
            process.kill()
        for process in idle:
            process.wait()
        shutil.rmtree(folder)

    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.runs} runs each, {processes} processes ({args.extra} of them idle extras)")
    print(f"{'tool':<20} {'median CPU (ms)':>16} {'is-process-running / tool':>26}")
    ours = medians["is-process-running"]
    for name, median in medians.items():
        print(f"{name:<20} {median * 1000:>16.3f} {ours / median:>26.3f}")


if __name__ == "__main__":
    main()
