#!/usr/bin/env python3
"""Benchmarks of KORVANUS against what a user would run instead and against
the least a program can do. Prints a table; the figures are measurements,
not tests. Needs strace, GNU time and a C compiler (tools/bench.sh installs
them).

  bench.py [--rounds N] [--no-scan] [--build FOLDER] [FOLDER ...]

Each FOLDER (by default one on tmpfs and the build folder's file system, where
they differ) holds the drives of the runs. Each peer is timed as a whole,
started directly, paired with the others in rounds whose order rotates; the
drive is put back and synced outside the timed part; the figures are medians,
each ratio the median of its rounds' ratios.
"""
import argparse
import ctypes
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FLOOR_SOURCE = os.path.join(ROOT, "tests", "bench", "floor.c")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample  # noqa: E402

ORIGINAL = make_sample.sample()
PATCHED = make_sample.sample("patched")
rows = []
libc = ctypes.CDLL(None, use_errno=True)


def use_build(folder):
    global BUILD, KORVANUS, KORVCMD, BENCH_SCAN
    BUILD = os.path.abspath(folder)
    KORVANUS = os.path.join(BUILD, "korvanus")
    KORVCMD = os.path.join(BUILD, "korvcmd")
    BENCH_SCAN = os.path.join(BUILD, "tests", "bench_scan")


use_build(os.path.join(ROOT, "build"))


def row(figure, measured, bar, goal=None):
    """A figure with the bar the current work must hold and the goal beyond."""
    rows.append((figure, str(measured), bar, bar if goal is None else goal))


def env():
    return dict(os.environ, COMSPEC=KORVCMD)


def run_timed(commands, cwd, statuses=(0,)):
    """Runs the commands one after the other, each started directly in a
    session of its own (so that none finds a terminal), with no input and
    its output thrown away; an exit status not in statuses ends the
    benchmark. Returns the wall time in seconds from the first start to the
    last reap."""
    quiet = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
             (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
             (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    environment = env()
    os.chdir(cwd)
    start = time.perf_counter_ns()
    for argv in commands:
        pid = os.posix_spawn(argv[0], argv, environment, file_actions=quiet, setsid=True)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) not in statuses:
            raise SystemExit(f"{argv} failed with {os.waitstatus_to_exitcode(status)}")
    elapsed = (time.perf_counter_ns() - start) / 1e9
    os.chdir(ROOT)
    return elapsed


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            os.sync()
    finally:
        os.close(fd)


def paired(peers, reset, rounds, warmup=3):
    """peers: name -> (commands, cwd[, statuses]). Each round runs every peer once, the
    order rotated round by round, reset() before each. Returns name -> list
    of times, the rounds in step."""
    names = list(peers)
    times = {name: [] for name in names}
    for r in range(-warmup, rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            reset()
            elapsed = run_timed(*peers[name])
            if r >= 0:
                times[name].append(elapsed)
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def file_system(folder):
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", folder], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.split()[0]


def fresh_drive(parent):
    drive = tempfile.mkdtemp(prefix="korvanus-bench-", dir=parent)
    os.makedirs(os.path.join(drive, "DOS"))
    with open(os.path.join(drive, "DOS", "QBASIC.EXE"), "wb") as f:
        f.write(ORIGINAL)
    return drive


def least_work(parent):
    drive = fresh_drive(parent)
    trace = os.path.join(drive, "trace")
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "setsid", "-w", KORVANUS], cwd=drive,
                   env=env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    calls = every_call = images = 0
    exe_read = exe_written = result_reads = 0
    run = None  # korvanus's process; its interpreters are its children
    for line in open(trace):
        pid, _, line = line.partition(" ")
        line = line.lstrip()
        if run is None and "execve(" in line and KORVANUS in line:
            run = pid  # setsid's exec, which then execs korvanus itself
        elif line.startswith("execve("):
            images += 1
        if run is None or line.startswith("+++") or line.startswith("---") or \
                line.startswith("<..."):
            continue
        every_call += 1
        if pid != run:
            continue
        calls += 1
        m = re.match(r"(\w+)\((\d+)<([^>]*)>.*\)\s+=\s+(-?\d+)", line)
        if not m:
            continue
        name, _, path, result = m.group(1), m.group(2), m.group(3), int(m.group(4))
        if path.endswith("QBASIC.EXE") and name in ("read", "pread64") and result > 0:
            exe_read += result
        if path.endswith("QBASIC.EXE") and name in ("write", "pwrite64") and result > 0:
            exe_written += result
        if path.endswith("_RE$ULT_.$$$") and name == "read":
            result_reads += 1
    row("system calls of a whole run (korvanus alone)", calls, "-")
    row("system calls of a whole run (with its three interpreters)", every_call, "-")
    # The korvcmd beside korvanus runs in a child of it, no image of its own.
    row("programs loaded by a whole run (execve)", images, "1")
    row("bytes read from QBASIC.EXE", exe_read, "6")
    row("bytes written to QBASIC.EXE", exe_written, "6")
    row("read calls on _RE$ULT_.$$$ (two scans of < 100 bytes)", result_reads, "<= 4")
    shutil.rmtree(drive)


def install_copies(folder):
    """The programs are measured as copies, as an install puts them in place:
    here a file just written by the linker starts measurably slower than a
    copy of it (up to 15% for a whole run)."""
    global KORVANUS, KORVCMD, BENCH_SCAN
    copies = []
    for program in (KORVANUS, KORVCMD, BENCH_SCAN):
        copies.append(os.path.join(folder, os.path.basename(program)))
        shutil.copy2(program, copies[-1])
    KORVANUS, KORVCMD, BENCH_SCAN = copies


def build_floor(folder):
    """The floor program, statically linked as korvanus is, and copied."""
    linked = os.path.join(folder, "floor.linked")
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O2", "-static", "-o", linked, FLOOR_SOURCE], check=True)
    program = os.path.join(folder, "floor")
    shutil.copy2(linked, program)
    return program


def side_by_side(parent, floor, rounds):
    """The whole run against the same lasting work done three other ways."""
    drive = fresh_drive(parent)
    dos = os.path.join(drive, "DOS")
    exe = os.path.join(dos, "QBASIC.EXE")
    bak = os.path.join(dos, "QBASIC.BAK")
    field = os.path.join(drive, "FIELD.BIN")
    with open(field, "wb") as f:
        f.write(b"*.*\0\0\0")
    which = {name: shutil.which(name) for name in ("cp", "dd", "sync")}
    dd = [which["dd"], f"if={field}", "of=QBASIC.EXE", "bs=6", "count=1", "seek=187504",
          "oflag=seek_bytes", "status=none"]
    peers = {
        "run": ([[KORVANUS, drive]], drive),
        # As a user types it: nothing synced.
        "plain": ([[which["cp"], "QBASIC.EXE", "QBASIC.BAK"], dd + ["conv=notrunc"]], dos),
        # The run's four commits: the backup and its folder, the patch and its folder.
        "durable": ([[which["cp"], "-p", "QBASIC.EXE", "QBASIC.BAK"],
                     [which["sync"], "QBASIC.BAK", "."], dd + ["conv=notrunc,fsync"],
                     [which["sync"], "."]], dos),
        "floor": ([[floor]], dos),
    }

    def reset():
        with open(exe, "r+b") as f:
            f.write(ORIGINAL)
        for name in (bak, os.path.join(drive, "_RE$ULT_.$$$")):
            if os.path.exists(name):
                os.remove(name)
        sync_folder(drive)

    # Each peer does the work, once, before it is timed.
    for name, (commands, cwd) in peers.items():
        reset()
        run_timed(commands, cwd)
        with open(exe, "rb") as f:
            patched = f.read() == PATCHED
        with open(bak, "rb") as f:
            backed_up = f.read() == ORIGINAL
        if not (patched and backed_up):
            raise SystemExit(f"{name} did not back up and patch QBASIC.EXE")

    times = paired(peers, reset, rounds)
    fs = file_system(parent)
    tmpfs = fs == "tmpfs"
    median = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    row(f"[{fs}] whole run, started directly (ms)", f"{median['run']:.2f}", "-")
    row(f"[{fs}] plain: cp, dd conv=notrunc (ms)", f"{median['plain']:.2f}", "-")
    row(f"[{fs}]   run / plain", f"{ratio(times, 'run', 'plain'):.2f}x", "<= 1.0x", "< 1.0x")
    row(f"[{fs}] durable: cp -p, sync, dd conv=notrunc,fsync, sync (ms)",
        f"{median['durable']:.2f}", "-")
    row(f"[{fs}]   run / durable", f"{ratio(times, 'run', 'durable'):.2f}x", "<= 1.0x")
    row(f"[{fs}] floor: copy_file_range, 4 fsyncs, pwrite (ms)", f"{median['floor']:.2f}", "-")
    row(f"[{fs}]   run / floor", f"{ratio(times, 'run', 'floor'):.2f}x",
        "<= 3x" if tmpfs else "-", "<= 2x")
    shutil.rmtree(drive)


# The shapes of 100 MB result files, each ending in the line looked for (so
# the whole file is read), with the line looked for in them.
COPIED = "1 file(s) copied"
SHAPES = [  # name, the line repeated, the line looked for
    ("short lines of noise", b"noise noise noise noise noise\r\n", COPIED),
    ("very short lines", b"x\r\n", COPIED),
    ("lines that fail late", b"MS-DOS Version 5.00\r\n", "MS-DOS Version 6.00"),
    ("blank-led lines", b"        1 file(s) copiex\r\n", COPIED),
    ("long lines near the stop", b"y" * 32760 + b"\r\n", COPIED),
]


def shaped_file(path, line, expected):
    with open(path, "wb") as f:
        chunk = line * max(1, (1 << 20) // len(line))
        for _ in range(100 * (1 << 20) // len(chunk)):
            f.write(chunk)
        f.write(expected.encode() + b"\r\n")


def scan_peak(expected, drive):
    """The scan's peak memory (KiB), measured by GNU time: a small process
    of its own, whose size the measured one does not inherit."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "setsid", "-w", BENCH_SCAN, expected],
                            cwd=drive, check=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def scan(parent, rounds):
    grep = shutil.which("grep")
    for name, line, expected in SHAPES:
        drive = tempfile.mkdtemp(prefix="korvanus-scan-", dir=parent)
        path = os.path.join(drive, "_RE$ULT_.$$$")
        shaped_file(path, line, expected)
        found = subprocess.run([BENCH_SCAN, expected], cwd=drive, check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        if found != "found":
            raise SystemExit(f"the scan missed the last line of {name}")
        peers = {"ours": ([[BENCH_SCAN, expected]], drive),
                 "grep": ([[grep, "-c", "-x", "-F", expected, path]], drive, (0, 1))}
        times = paired(peers, lambda: None, rounds, warmup=2)
        ours, theirs = (statistics.median(times[p]) * 1e3 for p in ("ours", "grep"))
        row(f"scan of 100 MB, {name}: ours / grep -c -x -F (ms)",
            f"{ours:.1f} / {theirs:.1f}", "-")
        row(f"scan of 100 MB, {name}: ratio", f"{ratio(times, 'ours', 'grep'):.2f}x",
            "<= 1.5x", "<= 1.0x")
        row(f"scan of 100 MB, {name}: peak memory (KiB)", scan_peak(expected, drive),
            "as for 1 KB")
        shutil.rmtree(drive)
    # A line over 32,766 characters ends the scan there, as it must.
    drive = tempfile.mkdtemp(prefix="korvanus-scan-", dir=parent)
    path = os.path.join(drive, "_RE$ULT_.$$$")
    with open(path, "wb") as f:
        f.write(b"x" * (100 << 20) + b"\r\n" + COPIED.encode() + b"\r\n")
    row("scan of one 100 MB line: peak memory (KiB)", scan_peak(COPIED, drive), "as for 1 KB")
    with open(path, "wb") as f:
        f.write(b"        1 file(s) copied\r\n")
    row("scan of 26 bytes: peak memory (KiB)", scan_peak(COPIED, drive), "-")
    shutil.rmtree(drive)


def footprint():
    out = subprocess.run([os.path.join(ROOT, "tools", "footprint.sh")], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()[1:]
    for line in out:
        parts = re.split(r"\s{2,}", line.strip())
        if len(parts) == 4:
            row(parts[0], parts[1], parts[2], parts[3])


def default_folders():
    """A folder on tmpfs and one on a disk, where this machine has them."""
    folders = []
    for candidate in ("/dev/shm", os.environ.get("XDG_RUNTIME_DIR", "")):
        if candidate and os.access(candidate, os.W_OK) and file_system(candidate) == "tmpfs":
            folders.append(candidate)
            break
    if file_system(BUILD) != "tmpfs":
        folders.append(BUILD)
    return folders or [tempfile.gettempdir()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="*", metavar="FOLDER")
    parser.add_argument("--rounds", type=int, default=60, help="counted rounds of each comparison")
    parser.add_argument("--no-scan", action="store_true", help="leave the scan out")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build folder whose programs are measured")
    args = parser.parse_args()
    use_build(args.build)
    folders = [os.path.abspath(f) for f in args.folders] or default_folders()

    work = tempfile.mkdtemp(prefix="korvanus-bench-")
    try:
        install_copies(work)
        floor = build_floor(work)
        least_work(folders[0])
        for folder in folders:
            side_by_side(folder, floor, args.rounds)
        if not args.no_scan:
            scan(folders[0], max(5, args.rounds // 4))
    finally:
        shutil.rmtree(work)
    if BUILD == os.path.join(ROOT, "build") and os.path.exists(
            os.path.join(BUILD, "dos", "KORVANUS.COM")):
        footprint()
    width = max(len(r[0]) for r in rows)
    print(f"{'figure':<{width}}  {'measured':>16}  {'bar':>11}  goal")
    for figure, measured, bar, goal in rows:
        print(f"{figure:<{width}}  {measured:>16}  {bar:>11}  {goal}")


if __name__ == "__main__":
    main()
