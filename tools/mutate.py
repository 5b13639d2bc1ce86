#!/usr/bin/env python3
"""A small mutation run over src/: plants one fault at a time (a flipped
comparison, a swapped logical operator, a constant off by one, a deleted
call) in a copy of the checkout, rebuilds, runs the tests, and lists the
mutants that no test kills. Not part of CI: a reviewer's tool.

  tools/mutate.py [--files GLOB] [--limit N] [--seed S] [--tests LABELS]
                  [--keep] [--list]

--files   which sources to mutate (default: every core and platform source
          but the simulation, src/**/*.{h,cpp})
--limit   at most N mutants, picked at random with --seed (default: all)
--tests   the CTest labels to run for each mutant (default: unit,host; add
          dosbox and kernel for faults only those tiers can see)
--list    only print the mutants
"""
import argparse
import fnmatch
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

# Replacements tried at each place they match; one mutant each.
OPERATORS = [
    (r"==", "!="), (r"!=", "=="),
    (r"(?<![<>=!])<=(?!=)", "<"), (r"(?<![<>=!-])<(?![<=])", "<="),
    (r"(?<![<>=!-])>=(?!=)", ">"), (r"(?<![<>=!-])>(?![>=])", ">="),
    (r"&&", "||"), (r"\|\|", "&&"),
]
NUMBER = re.compile(r"(?<![\w.])(\d+)(?![\w.])")
CALL_STATEMENT = re.compile(r"^\s+(?!return\b|if\b|for\b|while\b|case\b|else\b)[\w:.>-]+\(.*\);\s*$")
GUARD_STATEMENT = re.compile(r"^\s+if \(.*\) [^{]*;\s*$")  # a one-line if, deleted whole
SKIP_LINE = re.compile(r"^\s*(#|//|static_assert|template|namespace|using|\*)")


def sources(pattern):
    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "src")):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), ROOT)
            if not name.endswith((".cpp", ".h")) or path.startswith("src/platform/sim"):
                continue
            if fnmatch.fnmatch(path, pattern):
                found.append(path)
    return sorted(found)


def mutants(path):
    with open(os.path.join(ROOT, path)) as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines):
        code = line.split("//")[0]
        if SKIP_LINE.match(line) or '"' in code and code.count('"') % 2:
            continue
        # Text in quotes and includes stay as they are.
        quoted = [m.span() for m in re.finditer(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', code)]

        def outside(at):
            return not any(a <= at < b for a, b in quoted)

        for pattern, replacement in OPERATORS:
            for m in re.finditer(pattern, code):
                if outside(m.start()) and "template" not in code and "#include" not in code:
                    yield path, number, line[:m.start()] + replacement + line[m.end():], \
                        f"{m.group(0)} -> {replacement}"
        for m in NUMBER.finditer(code):
            if outside(m.start()):
                value = int(m.group(1))
                yield path, number, line[:m.start()] + str(value + 1) + line[m.end():], \
                    f"{value} -> {value + 1}"
        if CALL_STATEMENT.match(code) or GUARD_STATEMENT.match(code):
            yield path, number, "", "statement deleted"


def run(command, cwd, timeout=None):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", default="src/*")
    parser.add_argument("--limit", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tests", default="unit,host")
    parser.add_argument("--keep", action="store_true", help="keep the scratch copy")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()

    every = [m for path in sources(args.files) for m in mutants(path)]
    if args.limit and args.limit < len(every):
        every = sorted(random.Random(args.seed).sample(every, args.limit),
                       key=lambda m: (m[0], m[1]))
    if args.list:
        for path, number, _, what in every:
            print(f"{path}:{number + 1}: {what}")
        return

    scratch = tempfile.mkdtemp(prefix="korvanus-mutate-")
    try:
        for part in ("CMakeLists.txt", "src", "tests", "tools", "doc", "README.md", "LICENSE"):
            source = os.path.join(ROOT, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(source,
                                                                        os.path.join(scratch, part))
        build = os.path.join(scratch, "build")
        dos = "ON" if any(t in args.tests for t in ("dosbox", "kernel")) else "OFF"
        run(["cmake", "-S", scratch, "-B", build, "-DBUILD_TESTING=ON", f"-DKORVANUS_DOS={dos}",
             f"-DFREEDOS_IMAGE={ROOT}/../shared/freedos/FD144.IMG",
             f"-DMSDOS4_IMAGE={ROOT}/../shared/msdos4/MSDOS4.IMG"], scratch)
        if run(["cmake", "--build", build, "-j", str(os.cpu_count())], scratch).returncode != 0:
            sys.exit("the unmutated copy does not build")
        labels = "|".join(args.tests.split(","))
        ctest = ["ctest", "-L", labels, "-E", "sanitized|fuzz", "-j", str(os.cpu_count()),
                 "--stop-on-failure"]
        if run(ctest, build).returncode != 0:
            sys.exit("the tests fail without a mutant")
        survivors, killed, unbuilt = [], 0, 0
        for index, (path, number, changed, what) in enumerate(every, 1):
            file = os.path.join(scratch, path)
            with open(file) as f:
                original = f.read()
            lines = original.split("\n")
            lines[number] = changed
            with open(file, "w") as f:
                f.write("\n".join(lines))
            try:
                built = run(["cmake", "--build", build, "-j", str(os.cpu_count())], scratch)
                if built.returncode != 0:
                    unbuilt += 1
                    verdict = "does not build"
                else:
                    try:
                        alive = run(ctest, build, timeout=900).returncode == 0
                    except subprocess.TimeoutExpired:
                        alive = False
                    verdict = "SURVIVES" if alive else "killed"
                    if alive:
                        survivors.append(f"{path}:{number + 1}: {what}")
                    else:
                        killed += 1
            finally:
                with open(file, "w") as f:
                    f.write(original)
            print(f"[{index}/{len(every)}] {path}:{number + 1}: {what}: {verdict}", flush=True)
        print(f"\n{killed} killed, {len(survivors)} alive, {unbuilt} not built")
        for line in survivors:
            print("alive:", line)
    finally:
        if args.keep:
            print("scratch copy:", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
