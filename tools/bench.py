#!/usr/bin/env python3
"""Benchmarks of KORVANUS against the least work its job needs and against
what a user would run instead. Prints a table; the figures are measurements,
not tests. Needs strace, hyperfine and GNU time (tools/bench.sh installs them).
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build")
KORVANUS = os.path.join(BUILD, "korvanus")
KORVCMD = os.path.join(BUILD, "korvcmd")
BENCH_SCAN = os.path.join(BUILD, "tests", "bench_scan")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample  # noqa: E402

rows = []


def row(figure, measured, bar, goal=None):
    """A figure with the bar the current work must hold and the goal beyond."""
    rows.append((figure, str(measured), bar, bar if goal is None else goal))


def fresh_drive():
    drive = tempfile.mkdtemp(prefix="korvanus-bench-")
    os.makedirs(os.path.join(drive, "DOS"))
    with open(os.path.join(drive, "DOS", "QBASIC.EXE"), "wb") as f:
        f.write(make_sample.sample())
    return drive


def env():
    return dict(os.environ, COMSPEC=KORVCMD)


def least_work():
    drive = fresh_drive()
    trace = os.path.join(drive, "trace")
    subprocess.run(["strace", "-qq", "-y", "-o", trace, "setsid", "-w", KORVANUS], cwd=drive,
                   env=env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    calls = 0
    exe_read = exe_written = result_reads = 0
    started = False
    for line in open(trace):
        if "execve(" in line and KORVANUS in line:
            started = True
        if not started or line.startswith("+++") or line.startswith("---"):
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
    row("bytes read from QBASIC.EXE", exe_read, "6")
    row("bytes written to QBASIC.EXE", exe_written, "6")
    row("read calls on _RE$ULT_.$$$ (two scans of < 100 bytes)", result_reads, "<= 4")
    shutil.rmtree(drive)


def hyperfine(commands, prepare, cwd=None):
    """Each command run directly (no shell), over 30 runs; the benchmark
    keeps the terminal away itself (a session of its own), so that none of
    the programs finds one."""
    out = tempfile.mktemp(suffix=".json")
    subprocess.run(["hyperfine", "-N", "-i", "--warmup", "3", "--runs", "30", "--prepare",
                    prepare, "--export-json", out, *commands], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env(), cwd=cwd,
                   start_new_session=True)
    with open(out) as f:
        results = json.load(f)["results"]
    os.remove(out)
    return [(statistics.median(r["times"]), min(r["times"])) for r in results]


def side_by_side():
    drive = fresh_drive()
    sample = os.path.join(drive, "SAMPLE.EXE")
    shutil.copy(os.path.join(drive, "DOS", "QBASIC.EXE"), sample)
    exe = os.path.join(drive, "DOS", "QBASIC.EXE")
    bak = os.path.join(drive, "DOS", "QBASIC.BAK")
    field = os.path.join(drive, "FIELD.BIN")
    with open(field, "wb") as f:
        f.write(b"*.*\0\0\0")
    # The files are put back outside the timed part.
    prepare = f"sh -c 'cp {sample} {exe}; rm -f {bak}'"
    ours = f"{KORVANUS} {drive}"
    copy = f"cp {exe} {bak}"
    patch = (f"dd if={field} of={exe} bs=6 count=1 seek=187504 oflag=seek_bytes "
             "conv=notrunc,fsync status=none")
    (ours_median, ours_min), (copy_median, copy_min), (patch_median, patch_min) = hyperfine(
        [ours, copy, patch], prepare)
    theirs_median, theirs_min = copy_median + patch_median, copy_min + patch_min
    row("whole run, started directly, median / min (ms)",
        f"{ours_median * 1e3:.2f} / {ours_min * 1e3:.2f}", "-")
    row("cp, then dd, each started directly, median / min (ms)",
        f"{theirs_median * 1e3:.2f} / {theirs_min * 1e3:.2f}", "-")
    row("ratio of the medians", f"{ours_median / theirs_median:.2f}x", "<= 1.2x", "<= 1.0x")
    shutil.rmtree(drive)


def peak_kib(command, cwd):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], cwd=cwd, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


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


def scan():
    for name, line, expected in SHAPES:
        drive = tempfile.mkdtemp(prefix="korvanus-scan-")
        path = os.path.join(drive, "_RE$ULT_.$$$")
        shaped_file(path, line, expected)
        # No shell: the name of the result file holds "$".
        (ours, _), (grep, _) = hyperfine(
            [f"{BENCH_SCAN} '{expected}'", f"grep -c -x -F '{expected}' '{path}'"], "true",
            cwd=drive)
        row(f"scan of 100 MB, {name}: ours / grep (ms)", f"{ours * 1e3:.1f} / {grep * 1e3:.1f}", "-")
        row(f"scan of 100 MB, {name}: ratio", f"{ours / grep:.3g}x", "<= 3x", "<= 1.2x")
        row(f"scan of 100 MB, {name}: peak memory (KiB)",
            peak_kib(["setsid", "-w", BENCH_SCAN, expected], drive), "as for 1 KB")
        shutil.rmtree(drive)
    # A line over 32,766 characters ends the scan there, as it must.
    drive = tempfile.mkdtemp(prefix="korvanus-scan-")
    path = os.path.join(drive, "_RE$ULT_.$$$")
    with open(path, "wb") as f:
        f.write(b"x" * (100 << 20) + b"\r\n" + COPIED.encode() + b"\r\n")
    row("scan of one 100 MB line: peak memory (KiB)",
        peak_kib(["setsid", "-w", BENCH_SCAN, COPIED], drive), "as for 1 KB")
    with open(path, "wb") as f:
        f.write(b"        1 file(s) copied\r\n")
    row("scan of 26 bytes: peak memory (KiB)",
        peak_kib(["setsid", "-w", BENCH_SCAN, COPIED], drive), "-")
    shutil.rmtree(drive)


def footprint():
    out = subprocess.run([os.path.join(ROOT, "tools", "footprint.sh")], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()[1:]
    for line in out:
        parts = re.split(r"\s{2,}", line.strip())
        if len(parts) == 4:
            row(parts[0], parts[1], parts[2], parts[3])


def main():
    least_work()
    side_by_side()
    scan()
    if os.path.exists(os.path.join(BUILD, "dos", "KORVANUS.COM")):
        footprint()
    width = max(len(r[0]) for r in rows)
    print(f"{'figure':<{width}}  {'measured':>22}  {'bar':>10}  goal")
    for figure, measured, bar, goal in rows:
        print(f"{figure:<{width}}  {measured:>22}  {bar:>10}  {goal}")


if __name__ == "__main__":
    main()
