#!/usr/bin/env python3
"""A mutation run over src/: plants one fault at a time in a copy of the
checkout, rebuilds, runs every test tier that reaches the file, and lists
in full the mutants that no test kills. Not part of CI: a reviewer's tool.

  tools/mutate.py [--files GLOB] [--since REV] [--tests LABELS] [--jobs N]
                  [--test-jobs N] [--sanitizers] [--limit N] [--seed S]
                  [--rerun LOG] [--keep] [--list]

--files       which sources to mutate, globs apart by commas, tried in that
              order (default: every core and platform source but the
              simulation: src/**/*.{h,cpp,S})
--since       only the sources changed since the git revision REV (the last
              release, say), within --files
--tests       the CTest labels to run for every mutant (default: the tiers
              that reach each file: unit, host, dosbox and kernel for the
              core and korvcmd, host for the host platform, dosbox and kernel
              for the DOS platform)
--sanitizers  also the sanitizer build of the unit tests and the fuzz
              targets, for mutants of the core (slow: a build of their own)
--jobs        mutants tried at once, each worker in its own copy and build
              folder (default 1)
--test-jobs   tests each worker runs at once (default: the cores shared out
              among the workers; more pays where tests mostly wait)
--limit       at most N mutants, picked at random with --seed (default: all)
--rerun       only the mutants a former run's output LOG shows alive, hung
              or killed only once (after tests were added for them, say)
--list        only print the mutants

The operators: a comparison flipped or loosened, && and || swapped, a
constant off by one either way, a call statement deleted, a guarded early
exit deleted (a one-line if, an if on two lines, an if block that ends the
function or the run), a returned value made 0 or -1, and in the .S files an
instruction deleted and an immediate off by one. The tiers run fastest
first, and a tier stops starting tests at its first failure (CTest starts
what failed last time first, so a worker soon finds each file's killers); a
mutant that does not build, that only hangs a test past three times its time
on the unmutated copy, or whose failures do not fail again when rerun,
counts apart from the survivors. Survivors are
printed with their change as they are found.
"""
import argparse
import concurrent.futures
import fnmatch
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TIER_ORDER = ("unit", "host", "ship", "dosbox", "kernel")
# A test under a mutant may take this many times as long as it took on the
# unmutated copy (at least MIN_TIMEOUT seconds) before it counts as hung.
SLOWER = 3
MIN_TIMEOUT = 60

# Replacements tried at each place they match; one mutant each.
OPERATORS = [
    (r"==", "!="), (r"!=", "=="),
    (r"(?<![<>=!])<=(?!=)", "<"), (r"(?<![<>=!-])<(?![<=])", "<="),
    (r"(?<![<>=!-])>=(?!=)", ">"), (r"(?<![<>=!-])>(?![>=])", ">="),
    (r"&&", "||"), (r"\|\|", "&&"),
]
NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)(?![\w.])")
CALL_STATEMENT = re.compile(r"^\s+(?!return\b|if\b|for\b|while\b|case\b|else\b)[\w:.>-]+\(.*\);\s*$")
GUARD_STATEMENT = re.compile(r"^\s+if \(.*\) [^{]*;\s*$")  # a one-line if, deleted whole
GUARD_HEAD = re.compile(r"^\s+if \(.*\)\s*$")  # an if whose statement is on the next line
GUARD_BLOCK = re.compile(r"^\s+if \(.*\) \{\s*$")
EXIT = re.compile(r"\b(return|ReportFailure|EndRun|EndOnBreak|Terminate|break|continue)\b")
RETURN = re.compile(r"^(\s*return\s+)(.+?);(\s*(//.*)?)$")
SKIP_LINE = re.compile(r"^\s*(#|//|static_assert|template|namespace|using|\*)")
# In .S files: an instruction (after any label), its comment apart.
ASM_INSTRUCTION = re.compile(r"^(\s*(?:[\w.$]+:\s*)?)([a-z][a-z0-9]*(?=\s|$)[^#]*?)\s*(#.*)?$")
ASM_IMMEDIATE = re.compile(r"\$(0x[0-9A-Fa-f]+|\d+)\b")


class Mutant:
    def __init__(self, path, line, count, replacement, what):
        self.path, self.line, self.count = path, line, count  # lines [line, line + count)
        self.replacement, self.what = replacement, what  # replacement: list of lines

    def name(self):
        return f"{self.path}:{self.line + 1}: {self.what}"

    def apply(self, text):
        lines = text.split("\n")
        lines[self.line:self.line + self.count] = self.replacement
        return "\n".join(lines)

    def diff(self, text):
        lines = text.split("\n")[self.line:self.line + self.count]
        return ([f"  - {line}" for line in lines]
                + [f"  + {line}" for line in self.replacement if line.strip()])


def tiers_for(path):
    """The test tiers that reach a source."""
    if path.startswith(("src/platform/dos/", "src/main/dos_")):
        return ["dosbox", "kernel"]
    if path.startswith(("src/platform/host/", "src/main/host_")):
        return ["host", "ship"]
    if path.startswith("src/host/"):
        return ["host"]
    return ["unit", "host", "dosbox", "kernel"]


def is_core(path):
    return not path.startswith(("src/platform/", "src/main/"))


def sources(pattern, since=None):
    changed = None
    if since:
        out = subprocess.run(["git", "diff", "--name-only", since, "--", "src"], cwd=ROOT,
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        changed = set(out.split())
    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "src")):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), ROOT)
            if not name.endswith((".cpp", ".h", ".S")) or path.startswith("src/platform/sim"):
                continue
            if any(fnmatch.fnmatch(path, p) for p in pattern.split(",")) \
                    and (changed is None or path in changed):
                found.append(path)
    order = pattern.split(",")  # in the order the patterns are given
    return sorted(found, key=lambda path: (
        next(i for i, p in enumerate(order) if fnmatch.fnmatch(path, p)), path))


def number_mutants(path, number, line, code, outside):
    for m in NUMBER.finditer(code):
        if not outside(m.start()):
            continue
        text = m.group(1)
        value = int(text, 16 if text[:2].lower() == "0x" else 10)
        for changed in (value + 1, value - 1):
            if changed < 0:
                continue
            shown = hex(changed) if text[:2].lower() == "0x" else str(changed)
            yield Mutant(path, number, 1, [line[:m.start()] + shown + line[m.end():]],
                         f"{text} -> {shown}")


def block_end(lines, start):
    """The line that closes the block opened at the end of lines[start]."""
    depth = 0
    for i in range(start, len(lines)):
        code = lines[i].split("//")[0]
        depth += code.count("{") - code.count("}")
        if depth <= 0:
            return i
    return None


def cpp_mutants(path, lines):
    for number, line in enumerate(lines):
        code = line.split("//")[0]
        if SKIP_LINE.match(line) or '"' in code and code.count('"') % 2:
            continue
        # Text in quotes and includes stay as they are.
        quoted = [m.span() for m in re.finditer(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', code)]

        def outside(at):
            return not any(a <= at < b for a, b in quoted)

        if "template" not in code and "#include" not in code:
            for pattern, replacement in OPERATORS:
                for m in re.finditer(pattern, code):
                    if outside(m.start()):
                        yield Mutant(path, number, 1,
                                     [line[:m.start()] + replacement + line[m.end():]],
                                     f"{m.group(0)} -> {replacement}")
        yield from number_mutants(path, number, line, code, outside)
        if CALL_STATEMENT.match(code) or GUARD_STATEMENT.match(code):
            yield Mutant(path, number, 1, [""], "statement deleted")
        if GUARD_HEAD.match(code) and number + 1 < len(lines) and lines[number + 1].strip().endswith(";"):
            yield Mutant(path, number, 2, ["", ""], "guard deleted")
        if GUARD_BLOCK.match(code):
            end = block_end(lines, number)
            if end is not None and EXIT.search("\n".join(lines[number + 1:end])) \
                    and not lines[end].strip().startswith("} else"):
                yield Mutant(path, number, end - number + 1, [""] * (end - number + 1),
                             "guarded exit deleted")
        m = RETURN.match(line)
        if m and outside(len(m.group(1))) and not m.group(2).startswith("{"):
            for value in ("0", "-1"):
                if m.group(2).strip() != value:
                    yield Mutant(path, number, 1, [m.group(1) + value + ";" + m.group(3)],
                                 f"return {m.group(2).strip()} -> return {value}")


def asm_mutants(path, lines):
    for number, line in enumerate(lines):
        m = ASM_INSTRUCTION.match(line)
        if not m or line.strip().startswith(("#", ".")) or m.group(2).startswith("."):
            continue
        yield Mutant(path, number, 1, [m.group(1).rstrip()], f"instruction deleted: {m.group(2)}")
        for immediate in ASM_IMMEDIATE.finditer(line):
            if m.group(3) and immediate.start() >= line.index(m.group(3)):
                continue
            text = immediate.group(1)
            value = int(text, 16 if text.startswith("0x") else 10)
            for changed in (value + 1, value - 1):
                if changed < 0:
                    continue
                shown = hex(changed) if text.startswith("0x") else str(changed)
                yield Mutant(path, number, 1,
                             [line[:immediate.start(1)] + shown + line[immediate.end(1):]],
                             f"${text} -> ${shown}")


def mutants(path):
    with open(os.path.join(ROOT, path)) as f:
        lines = f.read().split("\n")
    return list((asm_mutants if path.endswith(".S") else cpp_mutants)(path, lines))


def run(command, cwd, timeout=None, env=None):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, env=env)


class Worker:
    """A copy of the checkout with its own build folder; its tests keep their
    temporary files inside it, so that whatever a test under a mutant leaves
    goes with the copy."""

    def __init__(self, index, dos, jobs, test_jobs):
        self.folder = tempfile.mkdtemp(prefix=f"korvanus-mutate-{index}-")
        os.chmod(self.folder, 0o755)
        self.build = os.path.join(self.folder, "build")
        self.jobs, self.test_jobs = jobs, test_jobs
        self.timeouts = {}  # tier: seconds
        self.env = dict(os.environ, TMPDIR=os.path.join(self.folder, "tmp"))
        os.mkdir(self.env["TMPDIR"])
        os.chmod(self.env["TMPDIR"], 0o1777)  # the tests' unprivileged user writes there too
        for part in ("CMakeLists.txt", "src", "tests", "tools", "doc", "README.md", "LICENSE"):
            source = os.path.join(ROOT, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(
                source, os.path.join(self.folder, part))
        run(["cmake", "-S", self.folder, "-B", self.build, "-DBUILD_TESTING=ON",
             f"-DKORVANUS_DOS={'ON' if dos else 'OFF'}",
             f"-DFREEDOS_IMAGE={ROOT}/../shared/freedos/FD144.IMG",
             f"-DMSDOS4_IMAGE={ROOT}/../shared/msdos4/MSDOS4.IMG"], self.folder)

    def compile(self):
        return run(["cmake", "--build", self.build, "-j", str(self.jobs)], self.folder).returncode == 0

    def passes(self, tiers, sanitizers, tell=False):
        """"passes" when every test of the tiers passes, fastest tier first;
        else "fails", or "hangs" when the only failures are timeouts. A tier
        starts no test after its first failure; those running end as they
        would, so that each cleans up. With tell, what failed is printed."""
        commands = []
        for tier in TIER_ORDER:
            if tier in tiers:
                commands.append((tier, ["ctest", "-L", f"^{tier}$", "-j", str(self.test_jobs)]
                                 + ([] if tell else ["--stop-on-failure"])
                                 + (["-E", "sanitized|fuzz"] if tier == "unit" else [])))
        if sanitizers:
            commands.append(("sanitizers", ["ctest", "-R", "^unit\\.(sanitized|fuzz)$"]))
        for tier, command in commands:
            if tier in self.timeouts:
                command += ["--timeout", str(self.timeouts[tier])]
            result = run(command + (["--output-on-failure"] if tell else []), self.build,
                         env=self.env)
            out = result.stdout.decode(errors="replace")
            if result.returncode != 0:
                if tell:
                    print(out[-6000:])
                    return "fails"
                failures = re.findall(r"\*\*\*(\w+)|\bFailed\b", out)
                self.failed = re.findall(r"^\s*\d+ - (\S+) \(", out, re.M)
                if failures and all(f == "Timeout" for f in failures):
                    return "hangs"
                if self.fails_again(self.failed, tier):
                    return "fails"
                # A test that fails only once under load kills nothing: the
                # tier again, and what fails then must fail twice too.
                retry = run(command, self.build, env=self.env)
                if retry.returncode == 0:
                    continue
                self.failed = re.findall(r"^\s*\d+ - (\S+) \(", retry.stdout.decode(errors="replace"), re.M)
                return "fails" if self.fails_again(self.failed, tier) else "flaky"
            if tier not in self.timeouts:
                taken = [float(t) for t in re.findall(r"Passed\s+([\d.]+) sec", out)] or [0]
                self.timeouts[tier] = max(MIN_TIMEOUT, int(SLOWER * max(taken)))
        return "passes"

    def fails_again(self, names, tier):
        if not names:
            return True
        pattern = "^(" + "|".join(re.escape(n) for n in names) + ")$"
        command = ["ctest", "-R", pattern, "-j", str(self.test_jobs)]
        if tier in self.timeouts:
            command += ["--timeout", str(self.timeouts[tier])]
        return run(command, self.build, env=self.env).returncode != 0

    def verdict(self, mutant, tiers, sanitizers):
        file = os.path.join(self.folder, mutant.path)
        with open(file) as f:
            original = f.read()
        try:
            with open(file, "w") as f:
                f.write(mutant.apply(original))
            if not self.compile():
                return "does not build"
            verdict = self.passes(tiers, sanitizers)
            if verdict == "fails":
                return "killed by " + " ".join(self.failed)
            if verdict == "flaky":
                return "flaky (failed once: " + " ".join(self.failed) + ")"
            return {"passes": "SURVIVES", "hangs": "hangs"}[verdict]
        finally:
            with open(file, "w") as f:
                f.write(original)
            self.end_leftovers()

    def end_leftovers(self):
        """Kills what a mutant's tests left running (a run that loops
        forever, orphaned when its test hit the timeout): every process
        whose program or folder lies in this copy."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                places = [os.readlink(f"/proc/{pid}/{link}") for link in ("exe", "cwd")]
            except OSError:
                continue
            if any(place.startswith(self.folder + "/") for place in places):
                try:
                    os.kill(int(pid), 9)
                except OSError:
                    pass

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", default="src/*")
    parser.add_argument("--since")
    parser.add_argument("--tests", help="CTest labels for every mutant (default: by file)")
    parser.add_argument("--sanitizers", action="store_true")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--test-jobs", type=int)
    parser.add_argument("--limit", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the scratch copies")
    parser.add_argument("--rerun")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()

    every = [m for path in sources(args.files, args.since) for m in mutants(path)]
    if args.rerun:
        with open(args.rerun) as f:
            alive = {m.group(1) for m in re.finditer(r"^\[\d+/\d+\] (.*): (?:SURVIVES|flaky.*|hangs)$",
                                                     f.read(), re.M)}
        every = [m for m in every if m.name() in alive]
    if args.limit and args.limit < len(every):
        every = sorted(random.Random(args.seed).sample(every, args.limit),
                       key=lambda m: (m.path, m.line))
    texts = {}
    for m in every:
        if m.path not in texts:
            with open(os.path.join(ROOT, m.path)) as f:
                texts[m.path] = f.read()
    if args.list:
        for m in every:
            print(m.name())
        return

    def tiers(m):
        return args.tests.split(",") if args.tests else tiers_for(m.path)

    dos = any(t in ("dosbox", "kernel", "ship") for m in every for t in tiers(m))  # the package holds the DOS files
    cores = max(1, (os.cpu_count() or 1) // max(1, args.jobs))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        workers = list(pool.map(lambda i: Worker(i, dos, cores, args.test_jobs or cores),
                                range(args.jobs)))
        try:
            if not all(pool.map(Worker.compile, workers)):
                sys.exit("the unmutated copy does not build")
            needed = sorted({t for m in every for t in tiers(m)}, key=TIER_ORDER.index)
            if workers[0].passes(needed, args.sanitizers, tell=True) != "passes":
                sys.exit("the tests fail without a mutant")
            for worker in workers[1:]:
                worker.timeouts = workers[0].timeouts
            free = queue.Queue()
            for worker in workers:
                free.put(worker)
            lock = threading.Lock()
            results = {}

            def attempt(numbered):
                index, m = numbered
                worker = free.get()
                try:
                    verdict = worker.verdict(m, tiers(m), args.sanitizers and is_core(m.path))
                finally:
                    free.put(worker)
                with lock:
                    results[index] = verdict
                    print(f"[{len(results)}/{len(every)}] {m.name()}: {verdict}", flush=True)
                    if verdict == "SURVIVES":
                        print("\n".join(m.diff(texts[m.path])), flush=True)

            list(pool.map(attempt, enumerate(every)))
        finally:
            for worker in workers:
                if args.keep:
                    print("scratch copy:", worker.folder)
                else:
                    worker.remove()

    survivors = [m for i, m in enumerate(every) if results[i] == "SURVIVES"]
    unbuilt = sum(1 for v in results.values() if v == "does not build")
    apart = [(m, results[i]) for i, m in enumerate(every)
             if results[i] == "hangs" or results[i].startswith("flaky")]
    killed = len(every) - len(survivors) - unbuilt - len(apart)
    print(f"\n{killed} killed, {len(survivors)} alive, {len(apart)} only hang or fail once,"
          f" {unbuilt} not built")
    for m, verdict in apart:
        print(f"{verdict}: {m.name()}")
    for m in survivors:
        print(f"alive: {m.name()} (tiers {','.join(tiers(m))})")
        for line in m.diff(texts[m.path]):
            print(line)


if __name__ == "__main__":
    main()
