#!/usr/bin/env python3
"""Gives a DOS program's own functions 16-bit calls.

g++ -m16 emits 32-bit code: every call pushes a 4-byte return address
(`call` under .code16gcc is 66 E8 rel32, 6 bytes) and every return pops one
(`ret` is 66 C3). A function that reads nothing at or above the stack
pointer it was entered with (no stack argument, no return address) works
just as well when called with `callw` (E8 rel16, 3 bytes) and left with
`retw`: its own stack slots are addressed from the current stack pointer.

This reads the assembly of the whole program's C++ (one unit: one LTO
partition), proves for each function what the rewrite needs, rewrites the
functions for which it holds and every direct call to them, checks the
result again on its own, and writes it out. A function is left 32-bit when
  - it is global or weak, or named in the program's assembly sources (the
    start-up code calls it) or in inline assembly;
  - its address is taken anywhere (data, an immediate, an indirect call);
  - it pops arguments (`ret $n`), or it reads, or takes the address of,
    anything at or above the stack pointer it was entered with (stack
    arguments, its return address: __builtin_return_address, va_start), or
    it uses the stack pointer in any way not followed here (copied into a
    register, adjusted by an unknown amount, reached with two depths);
  - it contains inline assembly, or jumps through a register;
  - it tail-calls (`jmp f`) a function that stays 32-bit, or is tail-called
    by one: a tail-call returns to its caller's caller, so both share one
    convention. Such a tail-call becomes a call and a return only when the
    callee reads nothing of its caller's, neither itself nor through what it
    tail-calls in turn (an assembly routine: one that leaves the stack alone).
It refuses (exit status 1) when the unit calls or jumps to a symbol it does
not see defined (another partition, a missing object), when the unit is not
.code16gcc, or when the result fails its own check.
"""
import argparse
import re
import sys

SIZE_SUFFIX = {"b": 1, "w": 2, "l": 4, "q": 8}
PUSH_SIZE = {"pushl": 4, "pushw": 2, "pushal": 32, "pushaw": 16, "pushfl": 4, "pushfw": 2}
POP_SIZE = {"popl": 4, "popw": 2, "popal": 32, "popaw": 16, "popfl": 4, "popfw": 2}
PREFIXES = {"rep", "repe", "repz", "repne", "repnz", "lock", "data16", "addr16", "addr32", "data32"}
# Instructions that move the stack pointer in ways this tool does not follow.
STACK_UNKNOWN = {"enter", "leave", "leavel", "leavew", "iret", "iretl", "iretw", "lret", "lretl",
                 "lretw", "lcall", "lcalll", "lcallw", "ljmp", "ljmpl", "ljmpw", "retw", "callw"}
DECLARATIONS = {".globl", ".global", ".type", ".size", ".local", ".hidden", ".section", ".file",
                ".ident", ".p2align", ".align", ".balign", ".text", ".data", ".bss", ".code16gcc",
                ".code16", ".code32", ".previous", ".pushsection", ".popsection", ".loc",
                ".cfi_startproc", ".cfi_endproc", ".intel_syntax", ".att_syntax"}
SYMBOL = re.compile(r"[A-Za-z_.$][A-Za-z0-9_.$@]*")
MEMORY = re.compile(r"^(?:%[a-z]s:)?(?P<disp>[^(]*)\((?P<base>%[a-z]+)?(?:,(?P<index>%[a-z]+)(?:,\d+)?)?\)$")
STACK_REGISTERS = {"%esp", "%sp"}


class Refusal(Exception):
    pass


def strip_comment(line):
    """The line without its comment and its quoted strings' contents."""
    out, quoted, i = [], False, 0
    while i < len(line):
        c = line[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
                out.append('"')
        elif c == '"':
            quoted = True
            out.append('"')
        elif c == "#":
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def split_operands(text):
    parts, depth, current = [], 0, []
    for c in text:
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def symbols_in(text):
    """Identifiers in an operand or directive argument ($ of an immediate dropped)."""
    found = set()
    for token in SYMBOL.findall(text):
        token = token.lstrip("$")
        if token and not token.startswith(".L") and not re.fullmatch(r"[0-9]+[bf]?", token):
            found.add(token)
    return found


class Line:
    """One line of the unit: a label, a directive or an instruction."""

    def __init__(self, number, text):
        self.number = number
        self.text = text
        body = strip_comment(text).strip()
        self.label = self.directive = self.mnemonic = None
        self.operands = []
        self.raw_operands = ""
        m = re.match(r"^([A-Za-z_.$][A-Za-z0-9_.$@]*|\d+):\s*(.*)$", body)
        if m:
            self.label = m.group(1)
            body = m.group(2).strip()
        if not body:
            return
        if body.startswith("."):
            parts = re.split(r"[ \t]+", body, 1)
            self.directive = parts[0]
            self.raw_operands = parts[1].strip() if len(parts) > 1 else ""
            return
        words = body.split(None, 1)
        while words and words[0] in PREFIXES:
            words = words[1].split(None, 1) if len(words) > 1 else []
        if not words:
            return
        self.mnemonic = words[0]
        self.raw_operands = words[1].strip() if len(words) > 1 else ""
        self.operands = split_operands(self.raw_operands)


def is_branch(mnemonic):
    return mnemonic.startswith("j") or mnemonic.startswith("loop")


def direct_target(line):
    """The symbol a direct call or jump names, or None."""
    if line.mnemonic and (line.mnemonic in ("call", "calll") or is_branch(line.mnemonic)):
        if len(line.operands) == 1 and not line.operands[0].startswith("*") \
                and SYMBOL.fullmatch(line.operands[0]):
            return line.operands[0]
    return None


class Function:
    def __init__(self, name):
        self.name = name
        self.lines = []       # the body, label line excluded
        self.pinned = []      # why it stays 32-bit
        self.pops = None      # what its returns pop beyond the return address
        self.calls = []       # (line, callee) of direct calls
        self.tail_calls = []  # (line, callee, unconditional) of jumps to functions
        self.tails_at_entry_depth = set()  # the lines of tail-calls proved at depth 0
        self.stack_clean = False  # nothing read at or above the entry pointer, no pops
        self.has_return = False
        self.inline_assembly = False


def parse_unit(lines):
    if not any(l.directive == ".code16gcc" for l in lines):
        raise Refusal("the unit is not .code16gcc (g++ -m16 output)")
    function_names = {re.split(r"\s*,\s*", l.raw_operands)[0]
                      for l in lines if l.directive == ".type" and "@function" in l.raw_operands}
    functions, current, in_app = {}, None, False
    app_lines = []
    for l in lines:
        stripped = l.text.strip()
        if stripped == "#APP":
            in_app = True
            continue
        if stripped == "#NO_APP":
            in_app = False
            continue
        if in_app:
            app_lines.append(l)
            if current:
                current.inline_assembly = True
            continue
        if l.label in function_names:
            if current is not None:
                raise Refusal(f"line {l.number}: {l.label} begins inside {current.name}")
            current = functions[l.label] = Function(l.label)
            continue
        if current is None:
            if l.mnemonic:
                raise Refusal(f"line {l.number}: an instruction outside any function: {l.text.strip()}")
            continue
        if l.directive == ".size" and l.raw_operands.split(",")[0].strip() == current.name:
            current = None
            continue
        if l.label and not l.label.startswith(".L") and not l.label.isdigit():
            raise Refusal(f"line {l.number}: a second entry {l.label} inside {current.name}")
        current.lines.append(l)
    if current is not None:
        raise Refusal(f"{current.name} has no .size: the unit is cut short")
    return functions, app_lines


def parse_assembly_source(path):
    """From a .S file: every symbol it names, and what each routine it
    defines pops on return (None when it returns otherwise than `retl`, or
    not at all), and the routines that leave the stack alone: no push, pop,
    call, jump out or interrupt, no stack pointer or stack segment named."""
    named, pops, returned, mode = set(), {}, set(), ".code32"
    untouched = set()
    current = None
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            body = re.sub(r"/\*.*?\*/", "", text)
            body = strip_comment(body).strip()
            if not body:
                continue
            m = re.match(r"^([A-Za-z_.$][A-Za-z0-9_.$]*):\s*(.*)$", body)
            if m:
                if not m.group(1).startswith(".L"):
                    current = m.group(1)
                    pops.setdefault(current, None)
                    if current not in returned:
                        untouched.add(current)
                body = m.group(2)
            named |= symbols_in(re.sub(r"^\.(section|type|size|globl|global)\b.*", "", body))
            words = body.split(None, 1)
            if not words:
                continue
            if words[0] in (".code16", ".code16gcc", ".code32"):
                mode = words[0]
            if current and not words[0].startswith(".") and (
                    re.match(r"(push|pop|call|lcall|jmp|ljmp|int|iret|enter|leave|lret)", words[0])
                    or re.search(r"%(e?sp|ss)\b", body)):
                untouched.discard(current)
            if current and re.fullmatch(r"ret[lw]?|lret[lw]?|iret[lw]?", words[0]):
                if words[0] == "retl" or (words[0] == "ret" and mode != ".code16"):
                    operand = words[1].strip() if len(words) > 1 else "$0"
                    n = int(operand.lstrip("$"), 0)
                else:
                    n = None
                if current in returned and pops[current] != n:
                    n = None
                pops[current] = n
                returned.add(current)
    return named, pops, untouched


def operand_size(mnemonic, operand_index, operands):
    m = mnemonic
    if re.fullmatch(r"mov[sz][bw][wl]", m):
        return SIZE_SUFFIX[m[4]]
    if m.startswith("set"):
        return 1
    return SIZE_SUFFIX.get(m[-1], 8)


def analyse(fn, pops_of, returns):
    """Follows the stack pointer through fn, as its depth below the pointer
    it was entered with (0 at entry, -4 after a pushl). Records in fn.pinned
    each reason it cannot be proved safe; fills fn.pops, fn.calls, fn.tail_calls."""
    if fn.inline_assembly:
        fn.pinned.append("contains inline assembly")
    labels = {}
    for i, l in enumerate(fn.lines):
        if l.label:
            labels[l.label] = i
    depth_at = {}
    work = [(0, 0)]
    problems = []

    def reach(index, depth):
        if index >= len(fn.lines):
            problems.append("runs off its end")
            return
        if index in depth_at:
            if depth_at[index] != depth:
                problems.append(f"line {fn.lines[index].number}: reached at depths "
                                f"{depth_at[index]} and {depth}")
            return
        depth_at[index] = depth
        work.append((index, depth))

    # Every call, tail-call and return, reached or not.
    for l in fn.lines:
        if not l.mnemonic:
            continue
        target = direct_target(l)
        if target and (l.mnemonic in ("call", "calll")):
            fn.calls.append((l, target))
        elif target and not target.startswith(".L"):
            fn.tail_calls.append((l, target, l.mnemonic == "jmp"))
        if l.mnemonic in ("ret", "retl"):
            fn.has_return = True
            n = int(l.operands[0].lstrip("$"), 0) if l.operands else 0
            if fn.pops is not None and fn.pops != n:
                problems.append("returns popping different amounts")
            fn.pops = n if fn.pops is None or fn.pops == n else fn.pops
    if fn.pops:
        fn.pinned.append(f"pops {fn.pops} bytes of stack arguments")

    depth_at[0] = 0
    while work:
        index, depth = work.pop()
        i = index
        while i < len(fn.lines):
            l = fn.lines[i]
            if i != index and i in depth_at:
                if depth_at[i] != depth:
                    problems.append(f"line {l.number}: reached at depths {depth_at[i]} and {depth}")
                break
            depth_at[i] = depth
            m = l.mnemonic
            if m is None:
                i += 1
                continue
            where = f"line {l.number} ({l.text.strip()})"
            if m in STACK_UNKNOWN:
                problems.append(f"{where}: moves the stack in a way not followed")
                break
            # Memory through the stack pointer: below the entry pointer only.
            stack_memory = []
            for k, op in enumerate(l.operands):
                if op in STACK_REGISTERS:
                    continue
                mm = MEMORY.match(op)
                if mm and (mm.group("base") in STACK_REGISTERS or mm.group("index") in STACK_REGISTERS):
                    if mm.group("index") in STACK_REGISTERS:
                        problems.append(f"{where}: the stack pointer as an index")
                        continue
                    disp = mm.group("disp").strip() or "0"
                    if not re.fullmatch(r"-?\d+", disp):
                        problems.append(f"{where}: a stack offset that is not a number")
                        continue
                    stack_memory.append((k, int(disp), mm.group("index") is not None))
                elif "%esp" in op or "%sp" in re.sub(r"%spl", "", op):
                    problems.append(f"{where}: the stack pointer in an operand not followed")
            register_use = [k for k, op in enumerate(l.operands) if op in STACK_REGISTERS]
            base = depth
            for k, disp, indexed in stack_memory:
                address = base + disp
                if m.startswith("lea") or indexed:
                    # A pointer to a local object: it must start below the entry pointer.
                    if address >= 0:
                        problems.append(f"{where}: points at or above the entry stack pointer")
                else:
                    if address + operand_size(m, k, l.operands) > 0:
                        problems.append(f"{where}: reads or writes at or above the entry stack "
                                        f"pointer (a stack argument or the return address)")
                if m.startswith("pop"):
                    problems.append(f"{where}: pops into stack memory")
            # The stack pointer's own moves.
            if register_use:
                if m in ("subl", "addl", "subw", "addw") and register_use == [1] \
                        and re.fullmatch(r"\$-?\d+", l.operands[0]):
                    n = int(l.operands[0][1:])
                    depth = depth - n if m.startswith("sub") else depth + n
                elif m in ("leal", "leaw") and register_use == [1] and stack_memory:
                    depth = depth + stack_memory[0][1]
                else:
                    problems.append(f"{where}: uses the stack pointer as a value")
                    break
            elif m in PUSH_SIZE:
                depth -= PUSH_SIZE[m]
            elif m in POP_SIZE:
                if depth + POP_SIZE[m] > 0:
                    problems.append(f"{where}: pops from at or above the entry stack pointer")
                depth += POP_SIZE[m]
            elif m.startswith("push") or m.startswith("pop"):
                problems.append(f"{where}: a push or pop of unknown size")
                break
            if m in ("ret", "retl"):
                if depth != 0:
                    problems.append(f"{where}: returns at depth {depth}")
                break
            if m in ("call", "calll"):
                target = direct_target(l)
                if target is None:
                    problems.append(f"{where}: an indirect call, whose pops are not known")
                    break
                n = pops_of(target)
                if n is None:
                    problems.append(f"{where}: calls {target}, whose pops are not known")
                    break
                if not returns(target):
                    break  # nothing follows a call that does not return
                depth += n
                i += 1
                continue
            if is_branch(m):
                target = direct_target(l)
                if target is None:
                    problems.append(f"{where}: jumps through a register or memory")
                    break
                if target.startswith(".L") or target.isdigit() or target.rstrip("bf").isdigit():
                    if target not in labels:
                        problems.append(f"{where}: jumps to {target}, not in this function")
                        break
                    reach(labels[target], depth)
                elif depth != 0:
                    problems.append(f"{where}: tail-calls {target} at depth {depth}")
                else:
                    fn.tails_at_entry_depth.add(l.number)
                if m in ("jmp", "jmpl", "jmpw"):
                    break
            i += 1
        else:
            # Past a last call nothing runs (a call to what never returns, as
            # __builtin_unreachable leaves it); past anything else, the next
            # function would.
            last = [l for l in fn.lines if l.mnemonic]
            if not last or last[-1].mnemonic not in ("call", "calll"):
                problems.append("runs off its end")
    fn.stack_clean = not problems and not fn.pinned
    fn.pinned += problems


def rewrite(lines, functions, app_lines, assembly_sources):
    external_named, external_pops, external_untouched = set(), {}, set()
    for path in assembly_sources:
        named, pops, untouched = parse_assembly_source(path)
        external_named |= named
        external_pops.update(pops)
        external_untouched |= untouched

    # What may return, to know where control goes on after a call.
    returning = set()
    changed = True
    while changed:
        changed = False
        for fn in functions.values():
            if fn.name in returning:
                continue
            # A jump through a register may go to anything that returns, and
            # inline assembly may return itself.
            rets = fn.inline_assembly or any(l.mnemonic in ("ret", "retl") or (l.mnemonic and is_branch(l.mnemonic)
                                                          and l.operands[:1] != []
                                                          and l.operands[0].startswith("*"))
                       for l in fn.lines)
            tails = any(direct_target(l) and not direct_target(l).startswith(".L")
                        and (direct_target(l) in returning or direct_target(l) not in functions)
                        for l in fn.lines if l.mnemonic and is_branch(l.mnemonic))
            if rets or tails:
                returning.add(fn.name)
                changed = True

    # Another name for a function (.set, as for a constructor's two names):
    # the function is named in data, so it stays 32-bit, and calls by either
    # name stay as they are.
    aliases = {}
    for l in lines:
        if l.directive in (".set", ".equ", ".equiv"):
            parts = [p.strip() for p in l.raw_operands.split(",", 1)]
            if len(parts) == 2 and parts[1] in functions:
                aliases[parts[0]] = parts[1]

    def returns(name):
        name = aliases.get(name, name)
        return name in returning or name not in functions

    def pops_of(name):
        """What a call of name pops beyond the return address: what its
        returns pop, and what those of the functions it tail-calls do, which
        return for it; None when that is not one amount, 0 when it never
        returns."""
        found, seen, work = set(), set(), [name]
        while work:
            name = work.pop()
            name = aliases.get(name, name)
            if name in seen:
                continue
            seen.add(name)
            if name not in functions:
                found.add(external_pops.get(name))
                continue
            for l in functions[name].lines:
                if l.mnemonic in ("ret", "retl"):
                    found.add(int(l.operands[0].lstrip("$"), 0) if l.operands else 0)
                target = l.mnemonic and is_branch(l.mnemonic) and direct_target(l)
                if target and not target.startswith(".L") and not target.rstrip("bf").isdigit():
                    work.append(target)
        return found.pop() if len(found) == 1 else (0 if not found else None)

    # Everything called or jumped to must be in sight.
    for fn in functions.values():
        for l in fn.lines:
            target = l.mnemonic and direct_target(l)
            if target and not target.startswith(".L") and not target.rstrip("bf").isdigit():
                if target not in functions and target not in external_pops and target not in aliases:
                    raise Refusal(f"line {l.number}: {fn.name} calls or jumps to {target}, defined "
                                  f"neither in this unit nor in the assembly sources given")

    for fn in functions.values():
        analyse(fn, pops_of, returns)

    # Names used other than as a direct call's or jump's target.
    app_named = set()
    for l in app_lines:
        app_named |= symbols_in(strip_comment(l.text))
    for l in lines:
        if l.directive in (".globl", ".global", ".weak") and l.raw_operands.strip() in functions:
            why = "weak" if l.directive == ".weak" else "global: callable from outside the unit"
            functions[l.raw_operands.strip()].pinned.append(why)
        if l.directive and l.directive not in DECLARATIONS:
            for name in symbols_in(l.raw_operands) & functions.keys():
                functions[name].pinned.append(f"line {l.number}: named in data ({l.directive})")
        if l.mnemonic:
            target = direct_target(l)
            for k, op in enumerate(l.operands):
                if target is not None and op == target:
                    continue
                for name in symbols_in(op) & functions.keys():
                    functions[name].pinned.append(f"line {l.number}: its address is taken")
    for name in (external_named | app_named) & functions.keys():
        functions[name].pinned.append("named in assembly")

    # A tail-call ties caller and callee to one convention.
    parent = {name: name for name in functions}

    def find(name):
        while parent[name] != name:
            parent[name] = parent[parent[name]]
            name = parent[name]
        return name

    # Unless the tail-call may become a call and a return: a jmp at the entry
    # depth to a function that reads nothing of its caller's (so that one more
    # return address between them changes nothing for it).
    # What reads nothing of its caller's, itself or through what it
    # tail-calls: a tail-call passes on the caller's stack as it found it.
    clean = {name for name, fn in functions.items() if fn.stack_clean}
    clean |= {name for name in external_untouched if external_pops.get(name) == 0}
    changed = True
    while changed:
        changed = False
        for name in list(clean & functions.keys()):
            if any(aliases.get(t, t) not in clean for _, t, _ in functions[name].tail_calls):
                clean.discard(name)
                changed = True
    convertible = set()
    for fn in functions.values():
        for l, target, unconditional in fn.tail_calls:
            target = aliases.get(target, target)
            if target not in functions:
                fn.pinned.append(f"tail-calls {target}, outside the unit")
            elif unconditional and l.number in fn.tails_at_entry_depth \
                    and target in clean:
                convertible.add(l.number)
            else:
                parent[find(fn.name)] = find(target)
    pinned_classes = {find(fn.name) for fn in functions.values() if fn.pinned}
    chosen = {name for name in functions if find(name) not in pinned_classes}

    out = []
    in_app = False
    owner = {}
    for fn in functions.values():
        for l in fn.lines:
            owner[l.number] = fn.name
    for l in lines:
        stripped = l.text.strip()
        if stripped in ("#APP", "#NO_APP"):
            in_app = stripped == "#APP"
        if not in_app and l.mnemonic:
            target = direct_target(l)
            if l.mnemonic in ("call", "calll") and target in chosen:
                out.append(l.text.replace(l.mnemonic, "callw", 1))
                continue
            if l.mnemonic in ("ret", "retl") and owner.get(l.number) in chosen:
                out.append(l.text.replace(l.mnemonic, "retw", 1))
                continue
            if l.number in convertible and (owner[l.number] in chosen) != (target in chosen):
                out.append(f"\tcall{'w' if target in chosen else ''}\t{target}")
                out.append(f"\tret{'w' if owner[l.number] in chosen else ''}")
                continue
        out.append(l.text)
    return out, chosen, functions


def verify(out_text, original_functions):
    """Checks the result on its own: each function returns one way, a
    tail-call joins two functions of one way, each 16-bit call goes to a
    function that returns 16-bit (or never), every call to one that returns
    16-bit is a 16-bit call, and such a function is never named but as a
    call's or jump's target (in data, an alias, as global)."""
    lines = [Line(n, t) for n, t in enumerate(out_text, 1)]
    functions, _ = parse_unit(lines)
    way = {}
    for name, fn in functions.items():
        kinds = {"w" if l.mnemonic == "retw" else "l"
                 for l in fn.lines if l.mnemonic in ("ret", "retl", "retw")}
        if len(kinds) > 1:
            raise Refusal(f"check: {name} returns both ways")
        way[name] = kinds.pop() if kinds else None
    tails = [(fn.name, direct_target(l)) for fn in functions.values() for l in fn.lines
             if l.mnemonic and is_branch(l.mnemonic) and direct_target(l) in functions]
    changed = True
    while changed:
        changed = False
        for a, b in tails:
            if way[a] and way[b] and way[a] != way[b]:
                raise Refusal(f"check: {a} tail-calls {b}, which returns the other way")
            if way[a] != way[b]:
                way[a] = way[b] = way[a] or way[b]
                changed = True
    for fn in functions.values():
        for l in fn.lines:
            if not l.mnemonic:
                continue
            target = l.operands[0] if l.mnemonic == "callw" else direct_target(l)
            if l.mnemonic == "callw" and way.get(target, "l") == "l":
                raise Refusal(f"check: line {l.number}: a 16-bit call of {target}, which returns 32-bit")
            if l.mnemonic in ("call", "calll") and way.get(target) == "w":
                raise Refusal(f"check: line {l.number}: a 32-bit call of {target}, which returns 16-bit")
            for op in l.operands:
                if op != target and any(way.get(n) == "w" for n in symbols_in(op)):
                    raise Refusal(f"check: line {l.number}: a 16-bit function named as a value")
        if way[fn.name] == "w" and original_functions[fn.name].pinned:
            raise Refusal(f"check: {fn.name} was rewritten though {original_functions[fn.name].pinned[0]}")
    for l in lines:
        if l.directive and (l.directive not in DECLARATIONS or l.directive in (".globl", ".global")) \
                and any(way.get(n) == "w" for n in symbols_in(l.raw_operands)):
            raise Refusal(f"check: line {l.number}: a 16-bit function named by {l.directive}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("unit", help="the program's C++ as one assembly unit (g++ -m16 -S / LTO partition)")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--assembly", nargs="*", default=[],
                        help="the program's assembly sources (.S): what they name stays 32-bit")
    parser.add_argument("-v", "--verbose", action="store_true", help="say why each function stays 32-bit")
    args = parser.parse_args(argv)
    try:
        with open(args.unit, encoding="utf-8") as f:
            text = f.read().split("\n")
        lines = [Line(n, t) for n, t in enumerate(text, 1)]
        functions, app_lines = parse_unit(lines)
        out, chosen, functions = rewrite(lines, functions, app_lines, args.assembly)
        verify(out, functions)
    except (Refusal, OSError, ValueError) as error:
        print(f"call16: refused: {error}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    calls = sum(1 for t in out if re.match(r"\s*callw\b", t))
    print(f"call16: {len(chosen)} of {len(functions)} functions take 16-bit calls ({calls} call sites)")
    if args.verbose:
        for name, fn in sorted(functions.items()):
            if name not in chosen:
                print(f"  {name}: {fn.pinned[0] if fn.pinned else 'tied by a tail-call to one that stays'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
