"""The .COM files' start on processors before the 80386, which no emulator
here provides, and on an 80386 under a memory manager: their first
instructions are run on a model of the flags register as each processor
keeps it. In real mode an 8086 or 80186 reads bits 12-15 back as 1 whatever
was written, an 80286 as 0; an 80386 keeps bits 12-14 as written and reads
bit 15 as 0. Bit 1 always reads 1. A memory manager runs DOS in the
80386's virtual-8086 mode, where POPF leaves IOPL (bits 12-13) as the
manager set it; the model takes 3, with which POPF does not trap."""
import os
import struct
import unittest

DOS_BUILD = os.environ["DOS_BUILD"]
PROGRAMS = ("KORVANUS.COM", "KORVCMD.COM")
NEED_386 = b"This program needs an 80386 or later.\r\n"
PSP_SEGMENT = 0x1000
BLOCK_END = 0x9FC0  # PSP:0002, the segment beyond the program's block


def read_flags(processor, written):
    written = (written | 0x0002) & ~0x0028
    if processor == "8086":
        return written | 0xF000
    if processor == "80286":
        return written & 0x0FFF
    if processor == "80386 virtual-8086":
        return (written | 0x3000) & 0x7FFF
    return written & 0x7FFF


class Model:
    """The few instructions the start-up runs before it either jumps to
    the program (IP 103h) or has DOS print a text and end."""

    def __init__(self, image, processor, entry_flags):
        self.memory = bytearray(0x10000)
        self.memory[0x100:0x100 + len(image)] = image
        self.memory[2:4] = struct.pack("<H", BLOCK_END)
        self.processor = processor
        self.ip, self.sp = 0x100, 0xFFFE
        self.flags = read_flags(processor, entry_flags)
        self.ax, self.bx, self.cx, self.dx = 0, 0, 0x00FF, PSP_SEGMENT
        self.printed, self.ended, self.status = b"", False, None

    def fetch(self, size):
        value = int.from_bytes(self.memory[self.ip:self.ip + size], "little")
        self.ip = (self.ip + size) & 0xFFFF
        return value

    def push(self, value):
        self.sp = (self.sp - 2) & 0xFFFF
        self.memory[self.sp:self.sp + 2] = struct.pack("<H", value)

    def pop(self):
        value = struct.unpack_from("<H", self.memory, self.sp)[0]
        self.sp = (self.sp + 2) & 0xFFFF
        return value

    def set_result(self, value, carry=False):
        zero = 0x40 if value & 0xFFFF == 0 else 0
        self.flags = (self.flags & ~0x41) | zero | (1 if carry else 0)
        return value & 0xFFFF

    def jump_if(self, taken):
        offset = self.fetch(1)
        if taken:
            self.ip = (self.ip + offset - (0x100 if offset & 0x80 else 0)) & 0xFFFF

    def dos(self):
        ah = self.ax >> 8
        if ah == 0x09:
            end = self.memory.index(b"$", self.dx)
            self.printed += bytes(self.memory[self.dx:end])
        elif ah == 0x02:
            self.printed += bytes([self.dx & 0xFF])
        elif ah == 0x4C:
            self.ended, self.status = True, self.ax & 0xFF
        else:
            raise AssertionError(f"int 21h AH={ah:02X}h at {self.ip:04X}h")

    def step(self):
        op = self.fetch(1)
        if op == 0xE9:
            offset = self.fetch(2)
            self.ip = (self.ip + offset) & 0xFFFF
        elif op == 0x9C:
            self.push(self.flags)
        elif op == 0x9D:
            self.flags = read_flags(self.processor, self.pop())
        elif op in (0x50, 0x51):
            self.push(self.ax if op == 0x50 else self.cx)
        elif op == 0x58:
            self.ax = self.pop()
        elif op == 0x89:
            modrm = self.fetch(1)
            assert modrm in (0xC1, 0xC8), f"mov {modrm:02X}h"
            if modrm == 0xC1:
                self.cx = self.ax
            else:
                self.ax = self.cx
        elif op == 0x25:
            self.ax = self.set_result(self.ax & self.fetch(2))
        elif op == 0x0D:
            self.ax = self.set_result(self.ax | self.fetch(2))
        elif op == 0xA9:
            self.set_result(self.ax & self.fetch(2))
        elif op == 0x3D:
            operand = self.fetch(2)
            self.set_result(self.ax - operand, self.ax < operand)
        elif op == 0x74:
            self.jump_if(self.flags & 0x40)
        elif op == 0x72:
            self.jump_if(self.flags & 0x01)
        elif op == 0x8C:
            assert self.fetch(1) == 0xC8
            self.ax = PSP_SEGMENT
        elif op == 0x8B:
            assert self.fetch(1) == 0x1E
            self.bx = struct.unpack_from("<H", self.memory, self.fetch(2))[0]
        elif op == 0x29:
            assert self.fetch(1) == 0xC3
            self.bx = self.set_result(self.bx - self.ax, self.bx < self.ax)
        elif op == 0x81:
            assert self.fetch(1) == 0xFB
            operand = self.fetch(2)
            self.set_result(self.bx - operand, self.bx < operand)
        elif op == 0xBA:
            self.dx = self.fetch(2)
        elif op == 0xB4:
            self.ax = (self.ax & 0xFF) | self.fetch(1) << 8
        elif op == 0xB8:
            self.ax = self.fetch(2)
        elif op == 0xCD:
            assert self.fetch(1) == 0x21
            self.dos()
        else:
            raise AssertionError(f"no model of opcode {op:02X}h at {self.ip - 1:04X}h")

    def start(self):
        """"runs" when the program is reached, else what DOS printed and
        the exit status."""
        for _ in range(1000):
            if self.ip == 0x103:
                return "runs"
            if self.ended:
                return self.printed, self.status
            self.step()
        raise AssertionError("the start-up never ends")


class OldProcessors(unittest.TestCase):
    def test_only_an_80386_or_later_runs_the_program(self):
        for name in PROGRAMS:
            with open(os.path.join(DOS_BUILD, name), "rb") as f:
                image = f.read()
            # A refusal ends as every end of a run does, with status 0.
            refused = (NEED_386, 0)
            for processor, outcome in [("8086", refused), ("80286", refused), ("80386", "runs"),
                                       ("80386 virtual-8086", "runs")]:
                # The entry flags are what the loader left: none, or all but the trap flag.
                for entry_flags in (0x0002, 0x0ED7):
                    with self.subTest(name, processor=processor, entry_flags=hex(entry_flags)):
                        self.assertEqual(Model(image, processor, entry_flags).start(), outcome)


if __name__ == "__main__":
    unittest.main()
