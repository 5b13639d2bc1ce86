"""tools/mutate.py's choice of tests from the coverage map: which unit and
host tests a mutant runs, and when it must run whole tiers."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import mutate  # noqa: E402

SOURCE = """\
constexpr int Twice(int n) {
  return n * 2;
}
constexpr int kTable[] = {
    1, 2,
};
int Plain(int n) {
  if constexpr (sizeof(int) == 4) {
    n += 1;
  }
  if (n > 3) {
    return 1;
  }
  return 0;
}
explicit constexpr Matcher(int n)
    : n_(n) {}
"""
PATH = "src/x.cpp"
TIERS = {"Run.Ends": "unit", "Run.Other": "unit", "host.linux.Case.test_one": "host",
         "host.linux.Case.test_two": "host"}


def coverage(reached, always=()):
    made = mutate.Coverage({PATH: reached}, set(always), TIERS)
    made.compile_time[PATH] = mutate.compile_time_lines(SOURCE.split("\n"))
    return made


def mutant(line, count=1):
    return mutate.Mutant(PATH, line - 1, count, [""] * count, "a change")


class Chosen(unittest.TestCase):
    def test_tests_of_each_tier_by_their_label(self):
        # A unit test's name carries no tier: "Run.Ends", not "unit.Run.Ends".
        chosen = coverage({11: {"Run.Ends", "host.linux.Case.test_one"}}).chosen(mutant(11))
        self.assertEqual(chosen, {"unit": ["Run.Ends"], "host": ["host.linux.Case.test_one"]})

    def test_every_line_of_the_mutant_and_the_tests_run_always(self):
        chosen = coverage({11: {"Run.Ends"}, 12: {"host.linux.Case.test_one"}, 13: set()},
                          always={"host.linux.Case.test_two"}).chosen(mutant(11, 3))
        self.assertEqual(chosen, {"unit": ["Run.Ends"],
                                  "host": ["host.linux.Case.test_one", "host.linux.Case.test_two"]})

    def test_whole_tiers(self):
        cases = [  # why, the map, the mutant's first line
            ("no counter on its first line", {12: {"Run.Ends"}}, 11),
            ("a line no test reaches", {11: set(), 12: set()}, 11),
            ("a constexpr function the compiler may run", {2: {"Run.Ends"}}, 2),
            ("a constexpr constructor's head", {17: {"Run.Ends"}}, 17),
        ]
        for why, reached, line in cases:
            with self.subTest(why):
                self.assertIsNone(coverage(reached, always={"Run.Other"}).chosen(mutant(line)))

    def test_constexpr_lines(self):
        # The function and the constructor; not a table, nor an if constexpr.
        self.assertEqual(mutate.compile_time_lines(SOURCE.split("\n")), {1, 2, 3, 16, 17})


# How ctest ends its output: the tests that did not run, then those that failed.
SKIPPED = "\nThe following tests did not run:\n"
FAILED = "\nThe following tests FAILED:\n"


class KilledFirst(unittest.TestCase):
    """The tests that killed a file's other mutants run first, but only
    those the mutant could make fail."""
    def worker(self, outputs):
        worker = object.__new__(mutate.Worker)
        worker.build, worker.env, worker.test_jobs, worker.timeouts = "build", {}, 1, {}
        worker.tier_of = dict(TIERS, **{"dosbox.ver": "dosbox"})
        worker.commands = []

        def run(command, cwd, timeout=None, env=None):
            worker.commands.append(command)
            out = outputs.pop(0)
            return subprocess.CompletedProcess(command, 8 if " - " in out else 0, out.encode(), b"")
        return worker, run

    def test_runs_only_suspects_of_the_changed_tiers_and_the_chosen_tests(self):
        worker, run = self.worker(["100% tests passed"])
        saved, mutate.run = mutate.run, run
        try:
            suspects = ["dosbox.ver", "host.linux.Case.test_one", "host.linux.Case.test_two"]
            chosen = {"host": ["host.linux.Case.test_two"], "unit": []}
            self.assertFalse(worker.killed_first(suspects, ["unit", "host"], chosen))
            self.assertEqual(len(worker.commands), 1)
            self.assertIn(mutate.names_pattern(["host.linux.Case.test_two"]), worker.commands[0])
            self.assertFalse(worker.killed_first(["dosbox.ver"], ["host"], None))
            self.assertEqual(len(worker.commands), 1)
        finally:
            mutate.run = saved

    def test_the_sanitizer_builds_only_with_sanitizers(self):
        # Labelled unit, but not of the unit tier a mutant runs: a former
        # run's log may name them as killers all the same.
        listed = "  Test  #1: Run.Ends\n  Test #2: unit.sanitized\n  Test #3: unit.fuzz\n"
        worker, run = self.worker(["100% tests passed"] * 2)
        saved = mutate.run
        try:
            mutate.run = lambda command, cwd: subprocess.CompletedProcess(
                command, 0, (listed if "^unit$" in command else "").encode(), b"")
            worker.tier_of = mutate.tiers_of_tests("build")
            self.assertEqual(worker.tier_of, {"Run.Ends": "unit", "unit.sanitized": "sanitizers",
                                              "unit.fuzz": "sanitizers"})
            mutate.run = run
            suspects = ["unit.sanitized", "unit.fuzz", "Run.Ends"]
            for sanitizers, ran in ((False, ["Run.Ends"]), (True, suspects)):
                with self.subTest(sanitizers=sanitizers):
                    self.assertFalse(worker.killed_first(suspects, ["unit"], None, sanitizers))
                    self.assertIn(mutate.names_pattern(ran), worker.commands[-1])
        finally:
            mutate.run = saved

    def test_a_kill_must_fail_twice_and_a_timeout_kills_nothing(self):
        failed = FAILED + "  1 - host.linux.Case.test_one (Failed)\n"
        timed_out = FAILED + "  1 - host.linux.Case.test_one (Timeout)\n"
        cases = [  # why, what the runs print, killed
            ("fails twice", [failed, failed], True),
            ("fails once", [failed, "100% tests passed"], False),
            ("times out", [timed_out], False),
            ("skips", [SKIPPED + "  1 - host.linux.Case.test_one (Skipped)\n"], False),
        ]
        for why, outputs, killed in cases:
            with self.subTest(why):
                worker, run = self.worker(outputs)
                saved, mutate.run = mutate.run, run
                try:
                    self.assertEqual(worker.killed_first(["host.linux.Case.test_one"], ["host"], None), killed)
                finally:
                    mutate.run = saved


class Failures(unittest.TestCase):
    worker = KilledFirst.worker

    def test_a_hang_beside_a_skipped_test_is_a_hang(self):
        out = ("1/2 Test #1: host.linux.Case.test_one ...***Skipped   0.01 sec\n"
               "2/2 Test #2: host.linux.Case.test_two ...***Timeout  60.01 sec\n"
               + SKIPPED + "  1 - host.linux.Case.test_one (Skipped)\n"
               + FAILED + "  2 - host.linux.Case.test_two (Timeout)\n")
        worker, run = self.worker([out, out, out, out])
        saved, mutate.run = mutate.run, run
        try:
            self.assertEqual(worker.passes(["host"], False), "hangs")
        finally:
            mutate.run = saved


class Resume(unittest.TestCase):
    def listed(self, *args):
        return subprocess.run([sys.executable, os.path.join(ROOT, "tools", "mutate.py"), "--list",
                               "--files", "src/stages/locate.cpp", "--limit", "8", *args],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()

    def test_goes_on_with_the_mutants_of_the_run_it_resumes(self):
        picked = self.listed()
        self.assertEqual(len(picked), 8)
        verdicts = ["killed by Run.Ends", "SURVIVES", "flaky (failed once: Run.Ends)"]
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            for n, (name, verdict) in enumerate(zip(picked, verdicts), 1):
                log.write(f"[{n}/8] {name}: {verdict}\n")
            log.flush()
            self.assertEqual(self.listed("--resume", log.name), picked[3:])


if __name__ == "__main__":
    unittest.main()
