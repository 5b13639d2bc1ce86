// Test only: PROBE.COM reads what a real DOS kernel keeps for a program.
//   PROBE STATE    writes "BREAK=b INT24=ssss:oooo FREE=pppp" and CR LF to
//                  standard output: the Ctrl+Break checking flag, the int 24h
//                  vector and the largest free block in paragraphs (hex).
//   PROBE HOG pppp leaves pppp paragraphs (hex) free for the program's
//                  block, and a small hole below for its environment, keeps
//                  the rest of the free memory in blocks of its own, runs
//                  C:\KORVANUS.COM and writes "EXEC=eeee LEFT=pppp EXIT=xxxx
//                  PSP=ssss BLOCK=bbbb ARENA=aaaa" and CR LF into C:\HOG.TXT:
//                  the exec's error, the paragraphs left, the exit status,
//                  the segment the program ran in (its PSP's), the size of
//                  its block, and the first byte of the arena header right
//                  behind the paragraphs left ('M' or 'Z' when it is whole).
//   PROBE RUN      runs C:\KORVANUS.COM, the high half of ESP set as a
//                  32-bit program may leave it, and writes "EXIT=xxxx
//                  HELD=hhhh OPEN=nnnn" and CR LF into C:\RUN.TXT: its exit
//                  status, the handles beyond the five standard ones that the
//                  probe holds (and KORVANUS gets with it: a shell may hold
//                  some), and those KORVANUS still held as it ended.
//   PROBE STACK bbbb tttt
//                  paints the free memory, runs C:\KORVANUS.COM there, and
//                  writes "STACK=ssss USED=uuuu" and CR LF into C:\STACK.TXT:
//                  of the stack from offset bbbb (where its painted part
//                  begins) to tttt (its top), the bytes the run wrote (hex).
//   PROBE (as COMSPEC, any other tail) writes "PARENT=pppp" and CR LF into
//                  C:\MEM.TXT: the size of its parent's memory block, from
//                  the memory control block before it; "BREAK=b
//                  INT24=ssss:oooo" and CR LF into C:\CHILD.TXT: the settings
//                  in force while it runs; and adds "OPEN=nnnn END=bb" and CR
//                  LF to C:\CHILD.LOG: the handles its parent holds beyond
//                  the five standard ones, and the byte behind its command
//                  tail. Then, when C:\KORVCMD.COM is there, it runs that
//                  with the same tail, so that the command is done. After a
//                  COPY, when C:\EJECT.B is there, it writes "EJECT-B" and
//                  CR LF to COM1, for the machine's owner to take the
//                  diskette out of B:, and returns 3 s after B: reads no
//                  more (at most after about 13 s): the caller's next access
//                  meets an empty drive.
#include <string_view>

#include "machine.h"
#include "platform.h"

extern "C" {
extern char __memory_end[];
void exithook_handler();
__attribute__((regparm(1))) void high_esp_interrupt(uint32_t number);
extern uint16_t exithook_old[2];
extern uint16_t exithook_open;
}

namespace {

constexpr uint8_t kNoTail[] = {0, '\r'};  // KORVANUS ignores its command line

// A request of int 21h with AX as given and BX, CX, DX, ES where named.
Registers& Dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0,
               uint16_t es = 0) {
  Registers& r = Request(ax >> 8, ax & 0xFF);
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  if (es) r.es = es;
  return Call(0x21);
}

uint16_t Word(uint16_t segment, uint16_t offset) {
  return far_read8(segment, offset) | (far_read8(segment, offset + 1) << 8);
}

const char kKorvanus[] = "C:\\KORVANUS.COM";
const char kKorvcmd[] = "C:\\KORVCMD.COM";

char text[80];
uint16_t used = 0;

void Put(std::string_view s) {
  for (char c : s) text[used++] = c;
}

void PutHex(uint16_t value) {
  for (int shift = 12; shift >= 0; shift -= 4) text[used++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
}

void WriteTo(sys::Handle handle) {
  sys::Write(handle, text, used);
}

void WriteFile(const char* name) {
  sys::Opened file = sys::Create(name);
  if (!file.status.ok()) return;
  WriteTo(file.handle);
  sys::Close(file.handle);
}

void AddToFile(const char* name) {
  sys::Opened file = sys::Open(name, sys::Access::Write);
  if (!file.status.ok()) file = sys::Create(name);
  if (!file.status.ok()) return;
  int32_t end = 0;
  sys::Seek(file.handle, sys::SeekFrom::End, 0, &end);
  WriteTo(file.handle);
  sys::Close(file.handle);
}

// The exit status of the program that the last exec ran.
uint16_t ExitStatus() { return Ask(0x21, 0x4D).al; }

// The handles a PSP's handle table holds beyond the five standard ones.
uint16_t OpenHandles(uint16_t psp) {
  uint16_t size = Word(psp, 0x32);
  uint16_t offset = Word(psp, 0x34);
  uint16_t segment = Word(psp, 0x36);
  uint16_t open = 0;
  for (uint16_t i = 5; i < size; ++i) open += far_read8(segment, offset + i) != 0xFF;
  return open;
}

std::string_view Tail(char* buffer) {
  uint8_t length = far_read8(psp_segment, 0x80);
  uint8_t n = 0;
  for (uint8_t i = 0; i < length && i < 100; ++i) {
    char c = static_cast<char>(far_read8(psp_segment, 0x81 + i));
    if (n == 0 && c == ' ') continue;
    buffer[n++] = c;
  }
  return {buffer, n};
}

uint16_t ParseHex(std::string_view s) {
  uint16_t value = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') value = value * 16 + (c - '0');
    else if (c >= 'A' && c <= 'F') value = value * 16 + (c - 'A' + 10);
  }
  return value;
}

void ShrinkToSelf() { Dos(0x4A00, (Near(__memory_end) >> 4) + 1); }

uint16_t LargestFree() { return Dos(0x4800, 0xFFFF).bx; }

// The Ctrl+Break checking flag and the int 24h vector.
void PutSettings() {
  Registers& r = Dos(0x3300);
  Put("BREAK=");
  text[used++] = '0' + (r.dl & 1);
  Registers& v = Dos(0x3524);
  Put(" INT24=");
  PutHex(v.es);
  Put(":");
  PutHex(v.bx);
}

void State() {
  ShrinkToSelf();
  PutSettings();
  Put(" FREE=");
  PutHex(LargestFree());
  Put("\r\n");
  WriteTo(sys::kStdOut);
}


// The PSP of the run that used the memory from `from` on: its first bytes
// are int 20h, and KORVANUS.COM's first bytes follow it at offset 100h.
uint16_t FindProgram(uint16_t from, const uint8_t* head, uint16_t count) {
  for (uint16_t segment = from; segment < from + 0x400; ++segment) {
    if (far_read8(segment, 0) != 0xCD || far_read8(segment, 1) != 0x20) continue;
    uint16_t i = 0;
    while (i < count && far_read8(segment, 0x100 + i) == head[i]) ++i;
    if (i == count) return segment;
  }
  return 0;
}

// KORVANUS.COM's first bytes, to know its PSP by; how many were read.
uint16_t ReadHead(uint8_t* head, uint16_t size) {
  uint16_t done = 0;
  sys::Opened file = sys::Open(kKorvanus, sys::Access::Read);
  if (file.status.ok()) {
    done = sys::Read(file.handle, head, size).done;
    sys::Close(file.handle);
  }
  return done;
}

// Enough for the copy of the environment the exec makes.
constexpr uint16_t kEnvironmentRoom = 0x80;

void Hog(uint16_t leave) {
  uint8_t head[16] = {};
  uint16_t done = ReadHead(head, sizeof head);
  ShrinkToSelf();
  uint16_t largest = LargestFree();
  uint16_t after = psp_segment;  // where the program's block begins at the earliest
  uint16_t held = 0;             // the probe's block, right behind the program's
  if (largest > kEnvironmentRoom + leave + 4) {
    // The exec puts the environment's copy first fit and the program into
    // the largest free block: a small hole below the paragraphs left, kept
    // apart from them by a block of the probe's, takes the first, so that
    // the program's block is exactly the paragraphs left. Right behind it
    // another block of the probe's, whose arena header shows whether the
    // program wrote past its end. The block between is the rest of the
    // free memory cut down to a paragraph: first fit would put a block
    // that small into a hole lower down.
    uint16_t room = Dos(0x4800, kEnvironmentRoom).ax;
    uint16_t rest = LargestFree();
    Dos(0x4A00, 1, 0, 0, Dos(0x4800, rest).ax);
    after = Dos(0x4800, leave).ax;
    held = Dos(0x4800, rest - leave - 3).ax;
    Dos(0x4900, 0, 0, 0, room);
    Dos(0x4900, 0, 0, 0, after);
  }
  sys::Status status = sys::Execute(kKorvanus, kNoTail);
  uint16_t program = FindProgram(after, head, done);
  Put("EXEC=");
  PutHex(status.error);
  Put(" LEFT=");
  PutHex(leave);
  Put(" EXIT=");
  PutHex(status.ok() ? ExitStatus() : 0xFFFF);
  Put(" PSP=");
  PutHex(program);
  Put(" BLOCK=");
  PutHex(program ? Word(program, 2) - program : 0);
  Put(" ARENA=");
  PutHex(held ? far_read8(held - 1, 0) : 0);
  Put("\r\n");
  WriteFile("C:\\HOG.TXT");
}

// sys::Execute's request, with the high half of ESP set while DOS starts
// the program; whether it ran.
bool ExecuteWithHighEsp(const char* program) {
  static const uint8_t blankFcb[37] = {};
  static uint16_t parameters[7];
  uint16_t values[7] = {0, Near(kNoTail), psp_segment, Near(blankFcb), psp_segment,
                        Near(blankFcb), psp_segment};
  for (int i = 0; i < 7; ++i) parameters[i] = values[i];
  Registers& r = Request(0x4B, 0x00);
  r.bx = Near(parameters);
  r.dx = Near(program);
  high_esp_interrupt(0x21);
  return !Refused(registers);
}

void RunWatched() {
  ShrinkToSelf();
  uint16_t held = OpenHandles(psp_segment);
  Registers& r = Ask(0x21, 0x35, 0x21);
  exithook_old[0] = r.bx;
  exithook_old[1] = r.es;
  exithook_open = 0xFFFF;
  Request(0x25, 0x21).dx = Near(reinterpret_cast<const void*>(exithook_handler));
  Call(0x21);
  bool ran = ExecuteWithHighEsp(kKorvanus);
  Registers& back = Request(0x25, 0x21);
  back.dx = exithook_old[0];
  back.ds = exithook_old[1];
  Call(0x21);
  Put("EXIT=");
  PutHex(ran ? ExitStatus() : 0xFFFF);
  Put(" HELD=");
  PutHex(held);
  Put(" OPEN=");
  PutHex(exithook_open);
  Put("\r\n");
  WriteFile("C:\\RUN.TXT");
}

constexpr uint8_t kPaint = 0xA5;
constexpr uint16_t kPaintedParagraphs = 0x1200;  // 72 KiB: the program's block and its environment

void Stack(std::string_view arguments) {
  uint16_t blank = 0;
  while (blank < arguments.size() && arguments[blank] != ' ') ++blank;
  uint16_t bssEnd = ParseHex({arguments.data(), blank});
  arguments.remove_prefix(blank);
  uint16_t stackTop = ParseHex(arguments);
  uint8_t head[16] = {};
  uint16_t done = ReadHead(head, sizeof head);
  ShrinkToSelf();
  uint16_t largest = LargestFree();
  uint16_t painted = largest < kPaintedParagraphs ? largest : kPaintedParagraphs;
  uint16_t block = Dos(0x4800, largest).ax;
  for (uint16_t paragraph = 0; paragraph < painted; ++paragraph) {
    for (uint16_t i = 0; i < 16; i += 2) far_write16(block + paragraph, i, kPaint | (kPaint << 8));
  }
  Dos(0x4900, 0, 0, 0, block);
  sys::Execute(kKorvanus, kNoTail);
  uint16_t program = FindProgram(block, head, done);
  uint16_t untouched = 0;
  while (bssEnd + untouched < stackTop && far_read8(program, bssEnd + untouched) == kPaint) {
    ++untouched;
  }
  Put("STACK=");
  PutHex(stackTop - bssEnd);
  Put(" USED=");
  PutHex(program == 0 ? 0xFFFF : stackTop - bssEnd - untouched);
  Put("\r\n");
  WriteFile("C:\\STACK.TXT");
}

uint8_t sector[512];

// BIOS ticks since midnight, about 18.2 a second: the low word.
uint16_t Ticks() { return Word(0x40, 0x6C); }

bool DisketteBReads() {
  Request(0x00).dx = 0x0001;  // reset drive B:, which a failed read needs
  Call(0x13);
  Registers& r = Request(0x02, 1);  // its first sector
  r.cx = 0x0001;
  r.dx = 0x0001;
  r.bx = Near(sector);
  return !Refused(Call(0x13));
}

void EjectDisketteB() {
  sys::Opened serial = sys::Open("COM1", sys::Access::Write);
  if (!serial.status.ok()) return;
  sys::Write(serial.handle, "EJECT-B\r\n", 9);
  sys::Close(serial.handle);
  uint16_t start = Ticks();
  while (DisketteBReads() && static_cast<uint16_t>(Ticks() - start) < 182) {
  }
  // A DOS that cannot tell a change of diskette trusts what it read of one
  // for 2 s: past that, the caller's next access goes to the drive.
  start = Ticks();
  while (static_cast<uint16_t>(Ticks() - start) < 55) {
  }
}

void Parent(std::string_view command) {
  uint16_t parent = Word(psp_segment, 0x16);
  Put("PARENT=");
  PutHex(Word(parent - 1, 3));
  Put("\r\n");
  WriteFile("C:\\MEM.TXT");
  used = 0;
  PutSettings();
  Put("\r\n");
  WriteFile("C:\\CHILD.TXT");
  used = 0;
  uint8_t length = far_read8(psp_segment, 0x80);
  Put("OPEN=");
  PutHex(OpenHandles(parent));
  Put(" END=");
  PutHex(far_read8(psp_segment, 0x81 + length));
  Put("\r\n");
  AddToFile("C:\\CHILD.LOG");
  // The command done as the interpreter would do it.
  sys::Opened korvcmd = sys::Open(kKorvcmd, sys::Access::Read);
  if (!korvcmd.status.ok()) return;
  sys::Close(korvcmd.handle);
  uint8_t tail[1 + 127 + 1];  // the tail as it came, passed on as it is
  for (uint8_t i = 0; i < 1 + length + 1 && i < sizeof tail; ++i) {
    tail[i] = static_cast<uint8_t>(far_read8(psp_segment, 0x80 + i));
  }
  ShrinkToSelf();
  sys::Execute(kKorvcmd, tail);
  if (command.find("COPY") == std::string_view::npos) return;
  sys::Opened eject = sys::Open("C:\\EJECT.B", sys::Access::Read);
  if (!eject.status.ok()) return;
  sys::Close(eject.handle);
  EjectDisketteB();
}

}  // namespace

extern "C" void dos_main() {
  char buffer[100];
  std::string_view tail = Tail(buffer);
  if (tail.starts_with("STATE")) {
    State();
  } else if (tail.starts_with("STACK ")) {
    tail.remove_prefix(6);
    Stack(tail);
  } else if (tail.starts_with("RUN")) {
    RunWatched();
  } else if (tail.starts_with("HOG ")) {
    tail.remove_prefix(4);
    Hog(ParseHex(tail));
  } else {
    Parent(tail);
  }
  sys::Terminate(0);
}
