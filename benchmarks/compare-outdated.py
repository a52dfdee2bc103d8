#!/usr/bin/env python3
"""Times is-process-running --outdated against needrestart -b -r l and checkrestart.

Builds a tiny shared library and a tiny program that loads it and waits, starts 2,000 idle copies,
of which 20 run a copy of the library and 5 a copy of the program that are then replaced by new
files at the same paths (a new inode each, as a package manager leaves them), and times each tool
on the whole machine many times over in alternating order: the wall time and the CPU time (user +
system, with what the tool's own children took) of each run, from wait4. Prints the medians, the
ratio of is-process-running to each, how many of the 25 each found, and every process that one
tool found and another did not, with its program and the file it was found by.

With --namespaced N (as root), N more copies run in mount namespaces of their own, each with its
own copy of its library's folder bound over the folder, which the benchmark then replaces in the
caller's view only: a container's processes, which run nothing outdated.

The files lie below --dir (default /var/cache), not in /tmp or /run, whose mappings needrestart
passes over. needrestart is Debian's (apt-get install needrestart); checkrestart comes with
debian-goodies and is timed where it runs. Both also look at what this benchmark does not make:
needrestart reads each interpreter's (Perl, Python, Ruby, Java) scripts and asks the kernel
release, checkrestart asks dpkg which package a file is of.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LIBRARY = "int zvpc_bench_answer(void) { return 42; }\n"
PROGRAM = """#include <unistd.h>
int zvpc_bench_answer(void);
int main(void) { return zvpc_bench_answer() == 42 ? (pause(), 0) : 1; }
"""


def run(command):
    """Wall seconds, CPU seconds, standard output and standard error of one run."""
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, out_write, 1), (os.POSIX_SPAWN_DUP2, err_write, 2),
               (os.POSIX_SPAWN_CLOSE, out_read), (os.POSIX_SPAWN_CLOSE, err_read),
               (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    start = time.monotonic()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    os.close(out_write)
    os.close(err_write)
    output = {out_read: b"", err_read: b""}
    pending = [out_read, err_read]
    while pending:
        for descriptor in list(pending):
            os.set_blocking(descriptor, False)
            try:
                chunk = os.read(descriptor, 65536)
            except BlockingIOError:
                continue
            if chunk:
                output[descriptor] += chunk
            else:
                pending.remove(descriptor)
                os.close(descriptor)
        if pending:
            time.sleep(0.001)
    _, _, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    return (wall, usage.ru_utime + usage.ru_stime, output[out_read].decode(errors="replace"),
            output[err_read].decode(errors="replace"))


def found_by(name, output, errors):
    """The PIDs a tool reported outdated, each with the file it named."""
    found = {}
    if name == "is-process-running --outdated":
        for line in output.splitlines():
            fields = line.split("\t")
            if len(fields) > 4 and fields[3] != "uninspected":
                found[int(fields[0])] = fields[4]
    elif name.startswith("needrestart"):
        for match in re.finditer(r"^\[main\] #(\d+) uses (?:deleted|obsolete binary) (.*)$",
                                 errors, re.MULTILINE):
            found.setdefault(int(match.group(1)), match.group(2))
    else:
        process = None
        for line in output.splitlines() + errors.splitlines():
            match = re.search(r"Process (.*) \(PID: (\d+)\)", line)
            if match:
                process = int(match.group(2))
                found.setdefault(process, match.group(1))
    return found


def describe(pid):
    """The program of a process, as its name and executable say; None once it has ended."""
    try:
        with open(f"/proc/{pid}/comm") as comm:
            name = comm.read().strip()
        return f"{name} ({os.readlink(f'/proc/{pid}/exe')})"
    except FileNotFoundError:
        return None
    except OSError:
        return "(unreadable)"


def build(root):
    """The library, its replaceable copy, and the programs that load each."""
    os.makedirs(os.path.join(root, "lib"))
    os.makedirs(os.path.join(root, "bin"))
    source = os.path.join(root, "src")
    os.makedirs(source)
    for name, text in (("answer.c", LIBRARY), ("idle.c", PROGRAM)):
        with open(os.path.join(source, name), "w") as file:
            file.write(text)
    compiler = shutil.which("cc") or sys.exit("a C compiler (cc) is needed")
    paths = {}
    for library in ("kept", "swapped"):
        folder = os.path.join(root, "lib", library)
        os.makedirs(folder)
        paths[library] = os.path.join(folder, "libzvpcbench.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", paths[library],
                        os.path.join(source, "answer.c")], check=True)
    # The folder that namespaced copies see their own copy of.
    shutil.copytree(os.path.dirname(paths["kept"]), os.path.join(root, "lib", "viewed"))
    shutil.copytree(os.path.dirname(paths["kept"]), os.path.join(root, "lib", "own"))
    paths["viewed"] = os.path.join(root, "lib", "viewed", "libzvpcbench.so")
    for program, library in (("zvpc-bench-idle", "kept"), ("zvpc-bench-lib", "swapped"),
                             ("zvpc-bench-exe", "kept"), ("zvpc-bench-ns", "viewed")):
        paths[program] = os.path.join(root, "bin", program)
        folder = os.path.dirname(paths[library])
        subprocess.run([compiler, "-o", paths[program], os.path.join(source, "idle.c"),
                        f"-L{folder}", "-lzvpcbench", f"-Wl,-rpath,{folder}"], check=True)
    return paths


def replace(path):
    """A new file at the path: a copy, renamed over the old one."""
    shutil.copy2(path, path + ".new")
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("program", help="path of is-process-running")
    parser.add_argument("--idle", type=int, default=2000, help="processes to start, in all")
    parser.add_argument("--libraries", type=int, default=20,
                        help="of them, those whose library is replaced")
    parser.add_argument("--executables", type=int, default=5,
                        help="of them, those whose executable is replaced")
    parser.add_argument("--namespaced", type=int, default=0,
                        help="more processes, each in a mount namespace of its own (root)")
    parser.add_argument("--runs", type=int, default=15, help="runs of each tool")
    parser.add_argument("--dir", default="/var/cache",
                        help="where the benchmark's folder is made (not below /tmp or /run)")
    args = parser.parse_args()
    tools = {"is-process-running --outdated": [os.path.abspath(args.program), "--outdated"]}
    needrestart = shutil.which("needrestart") or (os.path.exists("/usr/sbin/needrestart") and
                                                  "/usr/sbin/needrestart")
    if not needrestart:
        sys.exit("needrestart is needed: apt-get install needrestart")
    tools["needrestart -b -r l"] = [needrestart, "-b", "-r", "l"]
    checkrestart = shutil.which("checkrestart") or (os.path.exists("/usr/sbin/checkrestart") and
                                                    "/usr/sbin/checkrestart")
    if checkrestart and run([checkrestart])[2]:
        tools["checkrestart"] = [checkrestart]
    # The same command with the tool's own account of each process, run once for what it found.
    verbose = {"needrestart -b -r l": tools["needrestart -b -r l"] + ["-v"],
               "checkrestart": [checkrestart, "-v"]}

    root = tempfile.mkdtemp(prefix="zvrpf-outdated-", dir=args.dir)
    started = []
    try:
        paths = build(root)
        plain = args.idle - args.libraries - args.executables
        for program, count in (("zvpc-bench-idle", plain), ("zvpc-bench-lib", args.libraries),
                               ("zvpc-bench-exe", args.executables)):
            started += [(program, subprocess.Popen([paths[program]])) for _ in range(count)]
        viewed = os.path.dirname(paths["viewed"])
        own = os.path.join(root, "lib", "own")
        script = 'mount --bind "$1" "$2" && exec "$3"'
        started += [("zvpc-bench-ns",
                     subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh",
                                       "-c", script, "sh", own, viewed, paths["zvpc-bench-ns"]]))
                    for _ in range(args.namespaced)]
        time.sleep(1)
        if any(process.poll() is not None for _, process in started):
            sys.exit("an idle program did not start")
        replace(paths["swapped"])
        replace(paths["zvpc-bench-exe"])
        replace(paths["viewed"])
        expected = {process.pid for program, process in started
                    if program in ("zvpc-bench-lib", "zvpc-bench-exe")}
        processes = sum(1 for entry in os.listdir("/proc") if entry.isdigit())

        order = list(tools)
        times = {name: [] for name in order}
        cpu = {name: [] for name in order}
        for number in range(args.runs):
            for name in order[number % len(order):] + order[:number % len(order)]:
                wall, seconds, _, _ = run(tools[name])
                times[name].append(wall)
                cpu[name].append(seconds)
        found = {}
        for name in order:
            _, _, output, errors = run(verbose.get(name, tools[name]))
            found[name] = found_by(name, output, errors)
        report(args, processes, order, times, cpu, found, expected)
    finally:
        for _, process in started:
            process.kill()
        for _, process in started:
            process.wait()
        shutil.rmtree(root)


def report(args, processes, order, times, cpu, found, expected):
    """Prints the medians, the ratios and what each found."""
    ours = "is-process-running --outdated"
    print(f"{args.runs} runs each, {processes} processes, {args.idle} of them the benchmark's: "
          f"{args.libraries} run a replaced library, {args.executables} a replaced executable"
          + (f"; {args.namespaced} more in mount namespaces of their own, whose own library was "
             f"left alone" if args.namespaced else ""))
    print(f"{'tool':<32} {'wall (ms)':>10} {'CPU (ms)':>10} {'ours/tool wall':>15} "
          f"{'ours/tool CPU':>14} {'found of ' + str(len(expected)):>12} {'others':>7}")
    for name in order:
        wall = statistics.median(times[name])
        seconds = statistics.median(cpu[name])
        print(f"{name:<32} {wall * 1000:>10.1f} {seconds * 1000:>10.1f} "
              f"{statistics.median(times[ours]) / wall:>15.3f} "
              f"{statistics.median(cpu[ours]) / seconds:>14.3f} "
              f"{len(set(found[name]) & expected):>12} {len(set(found[name]) - expected):>7}")
    # Processes that came and went between the tools' runs differ by timing alone.
    ended = 0
    for name in order:
        if name == ours:
            continue
        for only, pids, files in ((f"only {name}", set(found[name]) - set(found[ours]),
                                   found[name]),
                                  (f"not {name}", set(found[ours]) - set(found[name]),
                                   found[ours])):
            for pid in sorted(pids):
                program = describe(pid)
                if program is None:
                    ended += 1
                else:
                    print(f"  {only}: {pid} {program}: {files[pid]}")
    if ended:
        print(f"  and {ended} that one tool found and that ended before the other's run")


if __name__ == "__main__":
    main()
