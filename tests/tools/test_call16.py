"""tools/call16.py on small units: what it rewrites, what it leaves 32-bit,
and what it refuses to build."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import call16  # noqa: E402


def function(name, *body, globl=False):
    lines = [f"\t.section\t.text.{name},\"ax\",@progbits"]
    if globl:
        lines.append(f"\t.globl\t{name}")
    lines += [f"\t.type\t{name}, @function", f"{name}:"]
    lines += ["\t" + b if not b.endswith(":") else b for b in body]
    lines.append(f"\t.size\t{name}, .-{name}")
    return "\n".join(lines)


def unit(*functions, head="\t.code16gcc\n\t.text"):
    return head + "\n" + "\n".join(functions) + "\n"


LEAF = function("leaf", "pushl\t%ebx", "movl\t%eax, %ebx", "popl\t%ebx", "ret")
# Calls the leaf: rewritten with it, unless the case says otherwise.
CALLER = function("caller", "call\tleaf", "ret")
# The start-up code's entry: global, so it stays, but its calls may shorten.
MAIN = function("main", "call\tcaller", "ret", globl=True)
# Routines of the program's assembly sources.
ASSEMBLY = textwrap.dedent("""\
        .code16
        .globl _start, helper, odd
_start: calll   main
        int     $0x21
helper: movl    %eax, %edx
        retl
odd:    ret
away:   jmp     _start
stacky: movl    4(%esp), %eax
        retl
popper: retl    $4
""")

CASES = [  # name, unit, assembly source, the functions that must become 16-bit
    ("a leaf, its caller and a tail-called one",
     unit(LEAF, CALLER, function("tail", "movl\t$1, %eax", "jmp\tleaf"),
          function("user", "subl\t$8, %esp", "movl\t%eax, 4(%esp)", "leal\t(%esp), %eax",
                   "call\ttail", "addl\t$8, %esp", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "tail", "user"}),
    ("deeper locals",
     unit(LEAF, CALLER, function("frame", "pushl\t%ebx", "subl\t$8, %esp", "movl\t8(%esp), %eax",
                                 "leal\t-4(%esp), %esp", "movl\t8(%esp), %eax", "call\tleaf",
                                 "addl\t$12, %esp", "popl\t%ebx", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "frame"}),
    ("a stack argument read",
     unit(LEAF, CALLER, function("reader", "pushl\t%esi", "movl\t8(%esp), %eax", "popl\t%esi",
                                 "ret"), MAIN), ASSEMBLY, {"leaf", "caller"}),
    ("the return address read (__builtin_return_address)",
     unit(LEAF, CALLER, function("place", "pushl\t%ebx", "pushl\t%esi", "movl\t8(%esp), %eax",
                                 "call\tleaf", "popl\t%esi", "popl\t%ebx", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("the top byte of the return address",
     unit(LEAF, CALLER, function("byte", "movb\t-1(%esp), %al", "movb\t3(%esp), %al", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("a local read beneath the entry pointer is fine",
     unit(LEAF, CALLER, function("local", "pushl\t%ebx", "movb\t3(%esp), %al", "movl\t(%esp), %eax",
                                 "popl\t%ebx", "ret"), MAIN), ASSEMBLY, {"leaf", "caller", "local"}),
    ("arguments popped by the callee",
     unit(LEAF, CALLER, function("popper", "ret\t$4"),
          function("pusher", "pushl\t$1", "call\tpopper", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "pusher"}),
    ("a pointer to a stack argument (va_start)",
     unit(LEAF, CALLER, function("varargs", "leal\t4(%esp), %eax", "call\tleaf", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("the stack pointer copied",
     unit(LEAF, CALLER, function("copier", "movl\t%esp, %eax", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("an indexed local whose base is at the entry pointer",
     unit(LEAF, CALLER, function("indexed", "movb\t%cl, 0(%esp,%edx)", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("the leaf's address taken by an immediate",
     unit(LEAF, CALLER, function("taker", "movl\t$leaf, %eax", "ret"), MAIN),
     ASSEMBLY, {"caller", "taker"}),
    ("the leaf's address in data",
     unit(LEAF, CALLER, MAIN, "\t.section\t.rodata\ntable:\n\t.long\tleaf"),
     ASSEMBLY, {"caller"}),
    ("the leaf called by another name",
     unit(LEAF, CALLER, function("by_alias", "call\tleaf_alias", "ret"), MAIN,
          "\t.set\tleaf_alias,leaf"), ASSEMBLY, {"caller", "by_alias"}),
    ("the leaf called from the assembly",
     unit(LEAF, CALLER, MAIN), ASSEMBLY.replace("int     $0x21", "calll   leaf"), {"caller"}),
    ("the leaf named by inline assembly",
     unit(LEAF, CALLER, function("inline", "#APP", "\tcalll leaf", "#NO_APP", "ret"), MAIN),
     ASSEMBLY, {"caller"}),
    ("a tail-call ties the caller to a callee that reads an argument",
     unit(LEAF, CALLER, function("reader", "movl\t4(%esp), %eax", "ret"),
          function("tailer", "jmp\treader"), function("user", "call\ttailer", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "user"}),
    ("a tail-call from one that reads its return address, to one that reads nothing",
     unit(LEAF, CALLER, function("place", "movl\t(%esp), %eax", "jmp\tleaf"),
          function("place_user", "call\tplace", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "place_user"}),
    ("a tail-call to one that passes its caller's stack on to a reader stays a tail-call",
     unit(LEAF, CALLER, function("reader", "movl\t4(%esp), %eax", "ret"),
          function("passer", "jmp\treader"), function("outer", "jmp\tpasser"),
          function("user", "pushl\t$7", "call\touter", "addl\t$4, %esp", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "user"}),
    ("the same through a tail-call into the assembly, which reads the stack",
     unit(LEAF, CALLER, function("passer", "jmp\tstacky"), function("outer", "jmp\tpasser"),
          function("user", "pushl\t$7", "call\touter", "addl\t$4, %esp", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "user"}),
    ("a tail-call through one into the assembly that leaves the stack alone",
     unit(LEAF, CALLER, function("passer", "jmp\thelper"), function("outer", "jmp\tpasser"),
          function("user", "call\touter", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "outer", "user"}),
    ("a tail-call to a global function that reads nothing",
     unit(LEAF, CALLER, function("to_main", "jmp\tmain"),
          function("to_main_user", "call\tto_main", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "to_main", "to_main_user"}),
    ("a conditional tail-call ties as well",
     unit(LEAF, CALLER, function("reader", "movl\t4(%esp), %eax", "ret"),
          function("tailer", "testl\t%eax, %eax", "jne\treader", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("a tail-call at a depth",
     unit(LEAF, CALLER, function("deep", "pushl\t%ebx", "jmp\tleaf"),
          function("deep_user", "call\tdeep", "ret"), MAIN),
     ASSEMBLY, {"caller", "deep_user"}),
    ("a tail-call into the assembly",
     unit(LEAF, CALLER, function("outward", "jmp\thelper"),
          function("outward_user", "call\toutward", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "outward_user"}),
    ("a call to assembly that returns 16-bit: what follows is not known",
     unit(LEAF, CALLER, function("odd_user", "call\todd", "ret"),
          function("helper_user", "call\thelper", "ret"),
          function("away_user", "call\taway", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "helper_user"}),
    ("two depths at one label",
     unit(LEAF, CALLER, function("merge", "testl\t%eax, %eax", "je\t.L1", "pushl\t%ebx", ".L1:",
                                 "popl\t%ebx", "ret"), MAIN), ASSEMBLY, {"leaf", "caller"}),
    ("a loop back to a label at another depth",
     unit(LEAF, CALLER, function("loop", ".L1:", "pushl\t%ebx", "testl\t%eax, %eax", "jne\t.L1",
                                 "addl\t$4, %esp", "ret"), MAIN), ASSEMBLY, {"leaf", "caller"}),
    ("a return at a depth",
     unit(LEAF, CALLER, function("unbalanced", "pushl\t%ebx", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("a jump through a register",
     unit(LEAF, CALLER, function("indirect", "jmp\t*%eax"),
          function("indirect_user", "call\tindirect", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "indirect_user"}),
    ("an indirect call: the callee's pops are not known",
     unit(LEAF, CALLER, function("indirect", "call\t*%eax", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller"}),
    ("what follows a call of one that jumps through a register is checked",
     unit(LEAF, CALLER, function("onward", "jmp\t*%eax"),
          function("after", "call\tonward", "movl\t(%esp), %eax", "ret"),
          function("after_user", "call\tafter", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "after_user"}),
    ("inline assembly may return: what follows a call of it is checked",
     unit(LEAF, CALLER, function("asm_return", "#APP", "\tretl", "#NO_APP"),
          function("after", "call\tasm_return", "movl\t4(%esp), %eax", "ret"),
          function("after_user", "call\tafter", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "after_user"}),
    ("what a call pops is what the tail-called callee's return pops",
     unit(LEAF, CALLER, function("passer", "jmp\tpopper"), function("never", ".L9:", "jmp\t.L9"),
          function("place", "pushl\t$1", "call\tpasser", "movl\t(%esp), %eax", "call\tnever"),
          function("place_user", "call\tplace", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "never", "place_user"}),
    ("nothing runs past a call that never returns",
     unit(LEAF, CALLER, function("never", "jmp\t.L9", ".L9:", "jmp\t.L9"),
          function("ender", "pushl\t%ebx", "testl\t%eax, %eax", "je\t.L2", "call\tnever", ".L2:",
                   "popl\t%ebx", "ret"), MAIN),
     ASSEMBLY, {"leaf", "caller", "never", "ender"}),
]

REFUSALS = [  # name, unit, assembly source, what the refusal says
    ("a call out of sight (another partition)",
     unit(LEAF, function("caller", "call\televsewhere", "ret")), ASSEMBLY, "elevsewhere"),
    ("a tail-call out of sight",
     unit(LEAF, function("caller", "jmp\televsewhere")), ASSEMBLY, "elevsewhere"),
    ("not g++ -m16 output", unit(LEAF, CALLER, head="\t.text"), ASSEMBLY, ".code16gcc"),
    ("a second entry inside a function",
     unit(function("twice", "ret", "other:", "ret")), ASSEMBLY, "second entry"),
    ("a unit cut short", unit(LEAF)[:-len("\t.size\tleaf, .-leaf\n")], ASSEMBLY, "cut short"),
]


class Call16(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="call16-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def run_tool(self, unit_text, assembly_text):
        paths = [os.path.join(self.folder, n) for n in ("unit.s", "start.S", "out.s")]
        for path, text in zip(paths, (unit_text, assembly_text)):
            with open(path, "w") as f:
                f.write(text)
        run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "call16.py"), paths[0],
                              "--assembly", paths[1], "-o", paths[2]],
                             capture_output=True, text=True)
        if not os.path.exists(paths[2]):
            return run, None
        with open(paths[2]) as f:
            return run, f.read()

    @staticmethod
    def sixteen_bit(out):
        """The functions of out that return 16-bit or are called so."""
        lines = [call16.Line(n, t) for n, t in enumerate(out.split("\n"), 1)]
        functions, _ = call16.parse_unit(lines)
        called = {l.operands[0] for fn in functions.values() for l in fn.lines if l.mnemonic == "callw"}
        return called | {name for name, fn in functions.items()
                         if any(l.mnemonic == "retw" for l in fn.lines)}

    def test_cases(self):
        for name, unit_text, assembly_text, expected in CASES:
            with self.subTest(name):
                run, out = self.run_tool(unit_text, assembly_text)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.sixteen_bit(out), expected)
                # Each call is 16-bit exactly when its callee is.
                for line in out.split("\n"):
                    words = line.split()
                    if words and words[0] in ("call", "calll", "callw") and not words[1].startswith("*"):
                        self.assertEqual(words[0] == "callw", words[1] in expected, line)

    def test_tail_calls_across(self):
        # A tail-call between the two conventions becomes a call of the
        # callee's and a return of the caller's.
        run, out = self.run_tool(CASES[[c[0] for c in CASES].index(
            "a tail-call from one that reads its return address, to one that reads nothing")][1],
            ASSEMBLY)
        self.assertIn("place:\n\tmovl\t(%esp), %eax\n\tcallw\tleaf\n\tret\n", out)
        run, out = self.run_tool(CASES[[c[0] for c in CASES].index(
            "a tail-call to a global function that reads nothing")][1], ASSEMBLY)
        self.assertIn("to_main:\n\tcall\tmain\n\tretw\n", out)

    def test_refusals(self):
        for name, unit_text, assembly_text, said in REFUSALS:
            with self.subTest(name):
                run, out = self.run_tool(unit_text, assembly_text)
                self.assertEqual(run.returncode, 1)
                self.assertIn("call16: refused", run.stderr)
                self.assertIn(said, run.stderr)
                self.assertIsNone(out, "nothing is written when refused")

    def test_check_refuses_a_wrong_result(self):
        # The check after the rewrite stands on its own: a call left 32-bit to
        # a function that returns 16-bit, or such a function named in data,
        # is refused, whatever chose it.
        leaf = function("leaf", "retw")
        cases = [  # the unit, what the refusal says
            (unit(leaf, function("caller", "call\tleaf", "ret")), "32-bit call of leaf"),
            (unit(leaf, "\t.section\t.init_array\n\t.long\tleaf"), "named by .long"),
            (unit(leaf, "\t.set\tother,leaf"), "named by .set"),
            (unit(function("leaf", "retw", globl=True)), "named by .globl"),
        ]
        for text, said in cases:
            with self.subTest(said):
                lines = [call16.Line(n, t) for n, t in enumerate(text.split("\n"), 1)]
                functions, _ = call16.parse_unit(lines)
                with self.assertRaisesRegex(call16.Refusal, said):
                    call16.verify(text.split("\n"), functions)

    def test_encoding(self):
        # Under .code16gcc, callw and retw are the 16-bit forms: E8 rel16, C3.
        run, out = self.run_tool(unit(LEAF, CALLER, MAIN), ASSEMBLY)
        self.assertEqual(run.returncode, 0, run.stderr)
        obj, binary = os.path.join(self.folder, "out.o"), os.path.join(self.folder, "out.bin")
        subprocess.run(["as", "--32", "-o", obj, os.path.join(self.folder, "out.s")], check=True)
        subprocess.run(["objcopy", "-O", "binary", "-j", ".text.caller", obj, binary], check=True)
        with open(binary, "rb") as f:
            code = f.read()
        self.assertEqual((len(code), code[0], code[3]), (4, 0xE8, 0xC3), code.hex())


if __name__ == "__main__":
    unittest.main()
