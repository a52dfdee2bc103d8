#!/usr/bin/env python3
"""Times is-process-running --list --using DIR against lsof +D, fuser and lsfd.

Starts extra idle processes and 20 that use one folder (open files in it and in a subfolder, a
library preloaded from it, their working folder in it), beside a second folder with the same
files that nothing uses (an installer's common case), then runs each tool on each folder many
times over in alternating order and takes the CPU time (user + system) of each run from wait4.
Prints, for each folder, the medians, the ratio of is-process-running to each, and how many
processes each tool found (of the 20 users for the used folder, of any for the unused one). The
stat walk is the plain is-process-running for a missing name: a walk of /proc that reads each
process's stat once.

With --baseline, another build of is-process-running (an earlier version, say) is timed in the
same alternation, so that the two compare under the same load.

With --files, each folder also holds that many more empty files, which nothing uses, in
subfolders of a hundred, and the tools are timed again for each count given: is-process-running
asks each of the folder's files as well (a lease), lsof +D stats each, and fuser is given the
used files only, as before.
"""

import argparse
import glob
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

KINDS = ("file", "subfile", "library", "cwd")


def run(command):
    """CPU seconds and standard output of one run."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, write_end, 1),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_CLOSE, read_end)]
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    os.close(write_end)
    output = b""
    while chunk := os.read(read_end, 65536):
        output += chunk
    os.close(read_end)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime, output.decode(errors="replace")


def found_pids(name, output, users):
    """How many of users the output names, or of any process when users is None."""
    if name == "fuser":
        pids = {int(p) for p in re.findall(r"\d+", output)}
    elif name.endswith("--list --using"):
        # Processes it could not inspect are told apart, not found.
        pids = {int(fields[0]) for fields in (line.split("\t") for line in output.splitlines())
                if len(fields) > 3 and fields[3] != "uninspected"}
    elif name.startswith("lsof") or name.startswith("lsfd"):
        pids = set()
        for line in output.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 1 and fields[1].isdigit():
                pids.add(int(fields[1]))
    else:
        return "-"
    return str(len(pids if users is None else pids & users))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("program", help="path of is-process-running")
    parser.add_argument("--extra", type=int, default=2000, help="idle processes to start")
    parser.add_argument("--runs", type=int, default=30, help="runs of each tool")
    parser.add_argument("--baseline", help="another is-process-running to time beside it")
    parser.add_argument("--files", type=int, nargs="*", default=[0],
                        help="more files in each folder, one round of runs for each count")
    args = parser.parse_args()
    for tool in ("lsof", "fuser", "lsfd"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed: apt-get install lsof psmisc util-linux")

    root = tempfile.mkdtemp(prefix="zvrpf-using-")
    folders = {}
    for case in ("used", "unused"):
        folder = os.path.join(root, case)
        os.makedirs(os.path.join(folder, "sub"))
        files = []
        for i in range(5):
            for kind, directory in (("file", folder), ("subfile", os.path.join(folder, "sub"))):
                path = os.path.join(directory, f"{kind}{i}.dat")
                open(path, "w").close()
                files.append((kind, path))
        library = os.path.join(folder, "libpreload.so")
        shutil.copy(sorted(glob.glob(f"/lib/{platform.machine()}-*/libdl.so.2") +
                           glob.glob(f"/usr/lib/{platform.machine()}-*/libdl.so.2"))[0],
                    library)
        folders[case] = (folder, files, library)
    folder, files, library = folders["used"]
    sleeper = shutil.which("sleep")
    idle = [subprocess.Popen([sleeper, "3600"]) for _ in range(args.extra)]
    users = []
    for kind, path in files:
        users.append(subprocess.Popen(["bash", "-c", f'exec 3<"{path}"; exec {sleeper} 3600']))
    for _ in range(5):
        users.append(subprocess.Popen([sleeper, "3600"],
                                      env=dict(os.environ, LD_PRELOAD=library)))
    for _ in range(5):
        users.append(subprocess.Popen([sleeper, "3600"], cwd=folder))
    user_pids = {process.pid for process in users}
    program = os.path.abspath(args.program)
    tools = {}
    for case, (folder, files, library) in folders.items():
        tools[case] = {
            "is-process-running --list --using": [program, "--list", "--using", folder],
            **({"baseline --list --using": [os.path.abspath(args.baseline), "--list", "--using",
                                            folder]} if args.baseline else {}),
            "lsof +D": [shutil.which("lsof"), "+D", folder],
            "fuser": [shutil.which("fuser"), folder, library] + [path for _, path in files],
            "lsfd -Q": [shutil.which("lsfd"), "-Q", f'NAME =~ "^{folder}/"'],
            "stat walk": [program, "zvrpf-missing"],
        }
    del tools["unused"]["stat walk"]  # the same walk: timed once
    processes = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
    order = [(case, name) for case in tools for name in tools[case]]
    try:
        added = 0
        for count in sorted(args.files):
            for folder, _, _ in folders.values():
                for i in range(added, count):
                    sub = os.path.join(folder, "many", str(i // 100))
                    os.makedirs(sub, exist_ok=True)
                    open(os.path.join(sub, f"{i}.dat"), "w").close()
            added = max(added, count)
            times = {run_of: [] for run_of in order}
            found = {}
            for number in range(args.runs):
                for case, name in order[number % len(order):] + order[:number % len(order)]:
                    seconds, output = run(tools[case][name])
                    times[(case, name)].append(seconds)
                    found[(case, name)] = found_pids(name, output,
                                                     user_pids if case == "used" else None)
            report(args, processes, len(users), count, tools, times, found)
    finally:
        for process in idle + users:
            process.kill()
        for process in idle + users:
            process.wait()
        shutil.rmtree(root)


def report(args, processes, users, files, tools, times, found):
    """Prints one round's medians."""
    medians = {run_of: statistics.median(values) for run_of, values in times.items()}
    print(f"{args.runs} runs each, {processes} processes ({args.extra} idle extras, "
          f"{users} using the first folder, none the second), {files} more files in each folder")
    for case, title in (("used", "folder with 20 users"), ("unused", "folder nothing uses")):
        print(f"\n{title}")
        print(f"{'tool':<36} {'median CPU (ms)':>16} {'ours / tool':>12} {'found':>8}")
        ours = medians[(case, "is-process-running --list --using")]
        for name in tools[case]:
            median = medians[(case, name)]
            print(f"{name:<36} {median * 1000:>16.2f} {ours / median:>12.3f} "
                  f"{found[(case, name)]:>8}")
    print()


if __name__ == "__main__":
    main()
