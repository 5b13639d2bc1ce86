"""tools/linked_state_check.cmake on small programs linked as korvanus is,
with src/platform/host/linked_state.ld.in: the build fails unless every
writable datum of the interpreter's objects lies in the ranges that each
child is given afresh, none is thread-local, and none is the program's own
as well."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "src", "platform", "host", "linked_state.ld.in")
CHECK = os.path.join(ROOT, "tools", "linked_state_check.cmake")
TOOLS = [shutil.which(tool) for tool in ("g++", "cmake", "objdump")]

# An inline function's datum: the linker keeps one copy of it for every
# object that defines it, the first one it meets (the interpreter's, which
# come before the program's libraries).
RUNS = "inline int& Runs() { static int runs = 0; return runs; }\n"
OWN = "int Own() { return 0; }\n"
CASES = [  # name, the interpreter's code, the program's own, what stops the build (or None)
    ("its data, initialised and zeroed", "namespace { int count = 1; int zeroed; }\n"
     "int Interpreter() { return ++count + ++zeroed; }\n", OWN, None),
    ("a datum of a C name", 'extern "C" { int counter = 1; }\n'
     "int Interpreter() { return ++counter; }\n", OWN, "counter of"),
    ("a thread-local datum", "thread_local int count;\n"
     "int Interpreter() { return ++count; }\n", OWN, "thread-local"),
    ("an inline function's datum that the program's own code shares",
     RUNS + "int Interpreter() { return ++Runs(); }\n", RUNS + "int Own() { return ++Runs(); }\n",
     "_ZZ4RunsvE4runs"),
]
MAIN = "int Interpreter();\nint Own();\nint main() { return Interpreter() + Own(); }\n"


@unittest.skipUnless(all(TOOLS), "g++, cmake and objdump are needed")
class LinkedStateCheck(unittest.TestCase):
    def build(self, folder, interpreter, own):
        """Links main, the interpreter's object and the program's own, in
        that order, as korvanus is; whether the check lets the build go on,
        and what it said."""
        objects = os.path.join(folder, "interpreter.dir")
        os.mkdir(objects)
        sources = {os.path.join(folder, "main.cpp"): MAIN,
                   os.path.join(objects, "interpreter.cpp"): interpreter,
                   os.path.join(folder, "own.cpp"): own}
        built = []
        for source, text in sources.items():
            with open(source, "w") as f:
                f.write(text)
            built.append(source[:-len(".cpp")] + ".o")
            subprocess.run([TOOLS[0], "-std=c++20", "-O2", "-ffunction-sections",
                            "-fdata-sections", "-c", source, "-o", built[-1]], check=True)
        with open(SCRIPT) as f:
            script = f.read().replace("@OBJECTS_DIR@", "interpreter.dir")
        with open(os.path.join(folder, "linked_state.ld"), "w") as f:
            f.write(script)
        program = os.path.join(folder, "program")
        subprocess.run([TOOLS[0], "-static", "-Wl,--gc-sections",
                        "-Wl,-T," + os.path.join(folder, "linked_state.ld"), *built,
                        "-o", program], check=True)
        with open(os.path.join(folder, "objects.txt"), "w") as f:
            f.write(built[1] + "\n")
        checked = subprocess.run([TOOLS[1], "-DPROGRAM=" + program,
                                  "-DOBJECTS=" + os.path.join(folder, "objects.txt"),
                                  "-DOBJDUMP=" + TOOLS[2], "-P", CHECK],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return checked.returncode == 0, checked.stdout.decode(errors="replace")

    def test_the_build_goes_on_only_where_each_child_gets_the_data_afresh(self):
        for name, interpreter, own, stopped_by in CASES:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="korvanus-linked-state-")
                self.addCleanup(shutil.rmtree, folder, True)
                went_on, said = self.build(folder, interpreter, own)
                self.assertEqual(went_on, stopped_by is None, said)
                if stopped_by is not None:
                    self.assertIn(stopped_by, said)


if __name__ == "__main__":
    unittest.main()
