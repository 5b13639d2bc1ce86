#!/usr/bin/env python3
"""A mutation run over src/: plants one fault at a time in a copy of the
checkout, rebuilds, runs every test tier that reaches the file, and lists
in full the mutants that no test kills. Not part of CI: a reviewer's tool.

  tools/mutate.py [--files GLOB] [--since REV] [--tests LABELS] [--jobs N]
                  [--test-jobs N] [--sanitizers] [--limit N] [--seed S]
                  [--rerun LOG] [--resume LOG] [--coverage FILE] [--keep] [--list]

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
--resume      leave out the mutants a former run's output LOG has a verdict
              for: a run stopped midway goes on, given the same --files,
              --limit and --seed, and its summary counts them too
--coverage    keep the map of which unit and host tests reach each line in
              FILE, and take it from there while the sources and tests are
              those it was made from (it takes minutes to make)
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

Two things make a mutant cheaper without trusting less. A mutant whose
programs come out byte for byte as the unmutated ones (built without debug
information, which changes no code) is "same program": no test can tell it;
nor can a tier whose programs it leaves as they were, which it skips.
And the unit and host tiers run only the tests that reach the mutated lines,
learnt once from a build of their own with clang's source coverage in
continuous mode (its counters are mapped to a file, so a process killed by a
signal, one that ends by _exit and a forked child all count). A line that
build keeps no counter for (a table, a declaration), that no test reaches,
or that lies in a constexpr function (the compiler may run it for a
constant) runs the whole tier; a test that fails in that build, or that
left no profile to read, runs for every mutant.
"""
import argparse
import collections
import concurrent.futures
import fnmatch
import hashlib
import json
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading

# A verdict line of the output: the mutant's name, its verdict.
VERDICT = (r"^\[\d+/\d+\] (.*?): (SURVIVES|killed by .*|does not build|same program|hangs"
           r"|flaky \(failed once: .*\))$")
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TIER_ORDER = ("unit", "host", "ship", "dosbox", "kernel")
SUSPECTS = 3  # a file's most frequent killers, tried first on its next mutants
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


def copy_checkout(folder):
    for part in ("CMakeLists.txt", "src", "tests", "tools", "doc", "README.md", "LICENSE"):
        source = os.path.join(ROOT, part)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(
            source, os.path.join(folder, part))


def programs(build):
    """The programs a build made: its executables and DOS programs, outside
    CMake's own folders and the sanitizer and fuzz builds."""
    found = []
    for folder, subfolders, names in os.walk(build):
        subfolders[:] = [d for d in subfolders if d not in ("CMakeFiles", "Testing", "sanitized", "fuzz")]
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            if name.upper().endswith(".COM"):
                found.append(path)
            elif os.access(path, os.X_OK):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
    return sorted(found)


def tiers_running(program):
    """The tiers whose tests run a program of the build."""
    if ".COM" in os.path.basename(program).upper():  # and its ELF stages
        return ("dosbox", "kernel", "ship")
    if os.path.basename(program) == "unit_tests":
        return ("unit",)
    return ("host", "ship")


def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def compile_time_lines(lines):
    """The lines (from 1) of the constexpr and consteval functions: the
    compiler may run them for a constant, which no count shows."""
    found = set()
    for number, line in enumerate(lines):
        code = line.split("//")[0]
        if not re.search(r"\b(constexpr|consteval)\b", code) or re.search(r"\bif\s+constexpr\b", code):
            continue
        head = number  # the body's brace, on the line or a later one of the head
        while head < len(lines) and "{" not in lines[head].split("//")[0] \
                and not lines[head].split("//")[0].rstrip().endswith(";"):
            head += 1
        if head == len(lines) or "{" not in lines[head].split("//")[0] or "(" not in code + lines[head]:
            continue
        end = block_end(lines, head)
        found.update(range(number + 1, (end if end is not None else head) + 2))
    return found


def names_pattern(names):
    return "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")$"


def failed_tests(out):
    """The tests ctest's output lists as failed, each with how ("Failed",
    "Timeout", ...). Those that did not run (skipped ones) have a list of
    their own, which is no failure."""
    _, found, rest = out.partition("The following tests FAILED:")
    return re.findall(r"^\s*\d+ - (\S+) \(([^)]*)\)", rest, re.M) if found else []


def tiers_of_tests(build):
    """Each test's tier, by its label. The sanitizer build and the fuzz
    targets, labelled unit, run only with --sanitizers: "sanitizers"."""
    tier_of = {}
    for tier in TIER_ORDER:
        listed = run(["ctest", "-N", "-L", f"^{tier}$"], build)
        tier_of.update((t, tier) for t in re.findall(r"Test\s+#\d+: (\S+)", listed.stdout.decode()))
    return {t: "sanitizers" if re.fullmatch(r"unit\.(sanitized|fuzz)", t) else tier for t, tier in tier_of.items()}


class Coverage:
    """Which unit and host tests reach each line of the mutated sources."""
    TIERS = ("unit", "host")

    def __init__(self, reached, always, tier_of):
        self.reached = reached  # path: {line (from 1): set of tests}, every line with a counter
        # Tests that run for every mutant: those that fail in the coverage
        # build, and those it learnt nothing from.
        self.always = always
        self.tier_of = tier_of  # test: its tier (a unit test's name does not tell)
        self.compile_time = {}  # path: lines of constexpr functions

    def chosen(self, mutant):
        """The tests of each tier the mutant's lines reach, or None when the
        build has no counter for its first line, when no test reaches its
        lines, or when they lie in a constexpr function: what the compiler
        ran leaves no count."""
        lines = self.reached.get(mutant.path, {})
        first = mutant.line + 1
        span = range(first, first + mutant.count)
        if first not in lines:
            return None
        if mutant.path not in self.compile_time:
            with open(os.path.join(ROOT, mutant.path)) as f:
                self.compile_time[mutant.path] = compile_time_lines(f.read().split("\n"))
        if any(line in self.compile_time[mutant.path] for line in span):
            return None
        tests = set()
        for line in span:
            tests |= lines.get(line, set())
        if not tests:
            return None
        tests |= self.always
        return {tier: sorted(t for t in tests if self.tier_of.get(t) == tier) for tier in self.TIERS}

    @staticmethod
    def key():
        """The sources and tests the map was made from."""
        h = hashlib.sha256()
        for part in ("CMakeLists.txt", "src", "tests", "tools"):
            top = os.path.join(ROOT, part)
            walk = [(top, [], [""])] if os.path.isfile(top) else os.walk(top)
            for folder, subfolders, names in walk:
                subfolders.sort()
                for name in sorted(names):
                    path = os.path.join(folder, name)
                    h.update(os.path.relpath(path, ROOT).encode())
                    h.update((digest(path) or "").encode())
        return h.hexdigest()

    @classmethod
    def made(cls, paths, cache, jobs):
        key = cls.key()
        if cache and os.path.exists(cache):
            with open(cache) as f:
                kept = json.load(f)
            if kept["key"] == key and set(paths) <= set(kept["paths"]):
                return cls({p: {int(l): set(t) for l, t in lines.items()} for p, lines in kept["reached"].items()},
                           set(kept["always"]), kept["tiers"])
        coverage = cls.make(paths, jobs)
        if cache:
            with open(cache, "w") as f:
                json.dump({"key": key, "paths": sorted(paths), "always": sorted(coverage.always),
                           "tiers": coverage.tier_of,
                           "reached": {p: {l: sorted(t) for l, t in lines.items()}
                                       for p, lines in coverage.reached.items()}}, f)
        return coverage

    @classmethod
    def make(cls, paths, jobs):
        folder = tempfile.mkdtemp(prefix="korvanus-coverage-")
        os.chmod(folder, 0o755)
        try:
            return cls.make_in(folder, paths, jobs)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    @classmethod
    def make_in(cls, folder, paths, jobs):
        copy_checkout(folder)
        build, profiles, tmp = (os.path.join(folder, d) for d in ("build", "profiles", "tmp"))
        for d in (profiles, tmp):
            os.mkdir(d)
            os.chmod(d, 0o1777)  # the tests' unprivileged user runs programs too
        # %c: continuous mode. Every process writes its own file, forked
        # children into their parent's.
        flags = (f"-fprofile-instr-generate={profiles}/%p%c.profraw -fcoverage-mapping"
                 " -mllvm -runtime-counter-relocation")
        configure = run(["cmake", "-S", folder, "-B", build, "-DBUILD_TESTING=ON", "-DKORVANUS_DOS=OFF",
                         "-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_OBJCOPY=/usr/bin/objcopy",
                         f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"], folder)
        if configure.returncode or run(["cmake", "--build", build, "-j", str(jobs)], folder).returncode:
            sys.exit("the coverage build fails")
        tier_of = {t: tier for t, tier in tiers_of_tests(build).items() if tier in cls.TIERS}
        tests = list(tier_of)
        objects = [p for p in programs(build) if b"__llvm_covmap" in open(p, "rb").read()]
        sources = [os.path.join(folder, p) for p in paths]
        reached, failing, unseen = {}, set(), set()
        env = dict(os.environ, TMPDIR=tmp)
        for test in tests:
            for name in os.listdir(profiles):
                os.unlink(os.path.join(profiles, name))
            if run(["ctest", "-R", names_pattern([test]), "--timeout", "600"], build, env=env).returncode:
                failing.add(test)
            data = os.path.join(folder, "test.profdata")
            raw = [os.path.join(profiles, n) for n in os.listdir(profiles)]
            # A test with no profile, or one that does not read (a program
            # killed while it began it, one whose writes a fault or a limit
            # stopped), may reach any line: it runs for every mutant.
            if not raw or run(["llvm-profdata", "merge", "--failure-mode=any", "-sparse", "-o", data]
                              + raw, folder).returncode:
                unseen.add(test)
                continue
            lcov = run(["llvm-cov", "export", "-format=lcov", "-instr-profile", data, objects[0]]
                       + [a for o in objects[1:] for a in ("-object", o)] + sources, folder)
            path = None
            for line in lcov.stdout.decode(errors="replace").splitlines():
                if line.startswith("SF:"):
                    path = os.path.relpath(line[3:], folder)
                elif line.startswith("DA:") and path:
                    number, count = line[3:].split(",")[:2]
                    tests_of = reached.setdefault(path, {}).setdefault(int(number), set())
                    if int(count):
                        tests_of.add(test)
        print(f"coverage: {len(tests)} tests; these run for every mutant: {len(failing)} that fail in"
              f" its build ({' '.join(sorted(failing))}), {len(unseen)} without a profile"
              f" ({' '.join(sorted(unseen))})", flush=True)
        return cls(reached, failing | unseen, tier_of)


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
        self.programs = {}  # path: digest of the unmutated build
        copy_checkout(self.folder)
        run(["cmake", "-S", self.folder, "-B", self.build, "-DBUILD_TESTING=ON",
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG",
             f"-DKORVANUS_DOS={'ON' if dos else 'OFF'}",
             f"-DFREEDOS_IMAGE={ROOT}/../shared/freedos/FD144.IMG",
             f"-DMSDOS4_IMAGE={ROOT}/../shared/msdos4/MSDOS4.IMG"], self.folder)

    def compile(self):
        return run(["cmake", "--build", self.build, "-j", str(self.jobs)], self.folder).returncode == 0

    def remember_programs(self):
        self.programs = {path: digest(path) for path in programs(self.build)}
        self.tier_of = tiers_of_tests(self.build)

    def tiers_reached(self, tiers):
        """Of the tiers, those whose programs the mutant changed."""
        changed = [path for path, value in self.programs.items() if digest(path) != value]
        return [t for t in tiers if any(t in tiers_running(path) for path in changed)]

    def passes(self, tiers, sanitizers, tell=False, chosen=None):
        """"passes" when every test of the tiers passes, fastest tier first;
        else "fails", or "hangs" when the only failures are timeouts. A tier
        starts no test after its first failure; those running end as they
        would, so that each cleans up. With tell, what failed is printed.
        chosen: for some tiers, the only tests of theirs to run."""
        commands = []
        for tier in TIER_ORDER:
            if tier in tiers and chosen and tier in chosen:
                if chosen[tier]:
                    commands.append((tier, ["ctest", "-R", names_pattern(chosen[tier]),
                                            "-j", str(self.test_jobs)]
                                     + ([] if tell else ["--stop-on-failure"])))
            elif tier in tiers:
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
                failures = failed_tests(out)
                self.failed = [test for test, _ in failures]
                if failures and all(how == "Timeout" for _, how in failures):
                    return "hangs"
                if self.fails_again(self.failed, tier):
                    return "fails"
                # A test that fails only once under load kills nothing: the
                # tier again, and what fails then must fail twice too.
                retry = run(command, self.build, env=self.env)
                if retry.returncode == 0:
                    continue
                self.failed = [test for test, _ in failed_tests(retry.stdout.decode(errors="replace"))]
                return "fails" if self.fails_again(self.failed, tier) else "flaky"
            if tier not in self.timeouts:
                taken = [float(t) for t in re.findall(r"Passed\s+([\d.]+) sec", out)] or [0]
                self.timeouts[tier] = max(MIN_TIMEOUT, int(SLOWER * max(taken)))
        return "passes"

    def fails_again(self, names, tier):
        if not names:
            return True
        command = ["ctest", "-R", names_pattern(names), "-j", str(self.test_jobs)]
        if tier in self.timeouts:
            command += ["--timeout", str(self.timeouts[tier])]
        return run(command, self.build, env=self.env).returncode != 0

    def killed_first(self, suspects, tiers, chosen, sanitizers=False):
        """Whether one of the tests that killed the file's other mutants
        fails, run before the rest: most mutants die by the same few tests,
        and a whole tier waits on its slowest test."""
        def may_run(test):
            tier = self.tier_of.get(test)
            if tier == "sanitizers":  # a kill of a former run's, say, made with them
                return sanitizers
            return tier in tiers and (not chosen or tier not in chosen or test in chosen[tier])
        names = [t for t in suspects if may_run(t)]
        if not names:
            return False
        command = ["ctest", "-R", names_pattern(names), "-j", str(self.test_jobs), "--stop-on-failure",
                   "--timeout", str(max(self.timeouts.get(self.tier_of[t], MIN_TIMEOUT) for t in names))]
        out = run(command, self.build, env=self.env).stdout.decode(errors="replace")
        self.failed = [test for test, how in failed_tests(out) if how != "Timeout"]
        return bool(self.failed) and self.fails_again(self.failed, self.tier_of[self.failed[0]])

    def verdict(self, mutant, tiers, sanitizers, chosen=None, suspects=()):
        file = os.path.join(self.folder, mutant.path)
        with open(file) as f:
            original = f.read()
        try:
            with open(file, "w") as f:
                f.write(mutant.apply(original))
            if not self.compile():
                return "does not build"
            if self.programs:
                tiers = self.tiers_reached(tiers)
                if not tiers and not sanitizers:
                    return "same program"
            if self.killed_first(suspects, tiers, chosen, sanitizers):
                return "killed by " + " ".join(self.failed)
            verdict = self.passes(tiers, sanitizers, chosen=chosen)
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
    parser.add_argument("--resume")
    parser.add_argument("--coverage")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()

    paths = sources(args.files, args.since)
    every = [m for path in paths for m in mutants(path)]
    if args.rerun:
        with open(args.rerun) as f:
            alive = {m.group(1) for m in re.finditer(r"^\[\d+/\d+\] (.*): (?:SURVIVES|flaky.*|hangs)$",
                                                     f.read(), re.M)}
        every = [m for m in every if m.name() in alive]
    if args.limit and args.limit < len(every):
        every = sorted(random.Random(args.seed).sample(every, args.limit),
                       key=lambda m: (m.path, m.line))
    # After the pick: the run goes on with the mutants it had, and its
    # summary counts those done before too.
    former = {}
    if args.resume:
        with open(args.resume) as f:
            former = dict(re.findall(VERDICT, f.read(), re.M))
    todo = [(i, m) for i, m in enumerate(every) if m.name() not in former]
    texts = {}
    for m in every:
        if m.path not in texts:
            with open(os.path.join(ROOT, m.path)) as f:
                texts[m.path] = f.read()
    if args.list:
        for _, m in todo:
            print(m.name())
        return

    def tiers(m):
        return args.tests.split(",") if args.tests else tiers_for(m.path)

    results = {i: former[m.name()] for i, m in enumerate(every) if m.name() in former}
    dos = any(t in ("dosbox", "kernel", "ship") for _, m in todo for t in tiers(m))  # the package holds the DOS files
    cores = max(1, (os.cpu_count() or 1) // max(1, args.jobs))
    covered = any(t in Coverage.TIERS for _, m in todo for t in tiers(m))
    missing = [tool for tool in ("clang++", "llvm-profdata", "llvm-cov") if not shutil.which(tool)]
    if covered and missing:
        print(f"no test choice by coverage without {', '.join(missing)} (apt-get install clang llvm):"
              " every test of each tier runs", flush=True)
        covered = False
    mapping = concurrent.futures.ThreadPoolExecutor(1)
    coverage = mapping.submit(Coverage.made, paths, args.coverage,
                              os.cpu_count() or 1) if covered else None
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        workers = list(pool.map(lambda i: Worker(i, dos, cores, args.test_jobs or cores),
                                range(args.jobs)))
        try:
            if not all(pool.map(Worker.compile, workers)):
                sys.exit("the unmutated copy does not build")
            for worker in workers:
                worker.remember_programs()
            needed = sorted({t for _, m in todo for t in tiers(m)}, key=TIER_ORDER.index)
            if workers[0].passes(needed, args.sanitizers, tell=True) != "passes":
                sys.exit("the tests fail without a mutant")
            for worker in workers[1:]:
                worker.timeouts = workers[0].timeouts
            coverage = coverage.result() if coverage else None
            free = queue.Queue()
            for worker in workers:
                free.put(worker)
            lock = threading.Lock()
            killers = collections.defaultdict(collections.Counter)  # path: the tests that killed its mutants

            def count_killers(name, verdict):
                if verdict.startswith("killed by "):
                    killers[name.split(":")[0]].update(verdict.split()[2:])

            for name, verdict in former.items():
                count_killers(name, verdict)

            def attempt(numbered):
                index, m = numbered
                chosen = coverage.chosen(m) if coverage else None
                with lock:
                    suspects = [t for t, _ in killers[m.path].most_common(SUSPECTS)]
                worker = free.get()
                try:
                    verdict = worker.verdict(m, tiers(m), args.sanitizers and is_core(m.path), chosen, suspects)
                finally:
                    free.put(worker)
                with lock:
                    count_killers(m.name(), verdict)
                    results[index] = verdict
                    print(f"[{len(results)}/{len(every)}] {m.name()}: {verdict}", flush=True)
                    if verdict == "SURVIVES":
                        print("\n".join(m.diff(texts[m.path])), flush=True)
                        print("  reached by", reach(chosen), flush=True)

            list(pool.map(attempt, todo))
        finally:
            for worker in workers:
                if args.keep:
                    print("scratch copy:", worker.folder)
                else:
                    worker.remove()

    survivors = [m for i, m in enumerate(every) if results[i] == "SURVIVES"]
    unbuilt = sum(1 for v in results.values() if v == "does not build")
    same = sum(1 for v in results.values() if v == "same program")
    apart = [(m, results[i]) for i, m in enumerate(every)
             if results[i] == "hangs" or results[i].startswith("flaky")]
    killed = len(every) - len(survivors) - unbuilt - len(apart) - same
    print(f"\n{killed} killed, {len(survivors)} alive, {len(apart)} only hang or fail once,"
          f" {unbuilt} not built, {same} build the same programs")
    for m, verdict in apart:
        print(f"{verdict}: {m.name()}")
    for m in survivors:
        print(f"alive: {m.name()} (tiers {','.join(tiers(m))})")
        for line in m.diff(texts[m.path]):
            print(line)
        if coverage:
            print("  reached by", reach(coverage.chosen(m)))


def reach(chosen):
    if chosen is None:
        return "(no counter on the line: whole tiers run)"
    tests = [t for tier in chosen.values() for t in tier]
    return f"{len(tests)} unit and host tests (those run for every mutant included)"


if __name__ == "__main__":
    main()
