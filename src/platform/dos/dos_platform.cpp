// The platform functions on MS-DOS: int 21h for files, programs and the
// console, the BIOS for the keyboard and the cursor, and display memory for
// the text. Every interrupt goes through dos_interrupt.
#include "platform.h"

#include "machine.h"

namespace {

constexpr uint8_t kVideo = 0x10;
constexpr uint8_t kKeyboard = 0x16;
constexpr uint8_t kDos = 0x21;
constexpr uint8_t kCriticalVector = 0x24;
constexpr uint16_t kBiosData = 0x0040;
constexpr uint16_t kRowsLessOne = 0x0084;
constexpr uint16_t kInvalidFunction = 0x01;
constexpr uint8_t kWriteProtect = 0x00;

uint16_t Near(const void* pointer) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The one set of registers every request goes through.
Registers registers;

[[gnu::noinline]] Registers& Call(uint8_t number, uint32_t eax, uint32_t ebx = 0,
                                  uint32_t ecx = 0, uint32_t edx = 0,
                                  uint16_t ds = 0) {
  registers.eax = eax;
  registers.ebx = ebx;
  registers.ecx = ecx;
  registers.edx = edx;
  registers.esi = registers.edi = registers.ebp = 0;  // nothing of the last answer
  registers.ds = ds ? ds : psp_segment;
  registers.es = psp_segment;
  dos_interrupt(number, &registers);
  return registers;
}

bool Refused() { return registers.flags & kCarryFlag; }

// A file request: a refusal comes with the extended error and what the
// critical-error handler saw. The answer stays in registers.
[[gnu::noinline]] sys::Status FileRequest(uint32_t eax, uint32_t ebx, uint32_t ecx,
                                          uint32_t edx) {
  critical_raised = 0;
  critical_character = 0;
  Call(kDos, eax, ebx, ecx, edx);
  if (!Refused()) return sys::kDone;
  sys::Status status = {static_cast<uint16_t>(registers.eax), 0,
                        {critical_raised != 0, static_cast<uint8_t>(critical_code),
                         critical_character != 0}};
  status.extended = static_cast<uint16_t>(Call(kDos, 0x5900).eax);
  if (status.critical.raised && status.critical.code == kWriteProtect) {
    Call(kDos, 0x0D00);  // the disk buffers hold what could not be written
  }
  return status;
}

uint16_t Answer() { return static_cast<uint16_t>(registers.eax); }

struct Display {
  uint8_t columns;
  uint8_t rows;
  uint16_t segment;
};
Display display = {80, 25, 0xB800};

uint16_t systemCriticalOffset;
uint16_t systemCriticalSegment;

constexpr uint16_t kEnvironmentCopy = 256;
char environmentCopy[kEnvironmentCopy];

struct ExecParameters {
  uint16_t environment;  // 0: a copy of ours
  uint16_t tailOffset, tailSegment;
  uint16_t fcb1Offset, fcb1Segment;
  uint16_t fcb2Offset, fcb2Segment;
} __attribute__((packed));

uint8_t blankFcb[37] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
ExecParameters execParameters;

// Open and the creates: DS:DX the name, AX the handle.
sys::Status HandleRequest(uint32_t eax, const char* name, sys::Handle* handle) {
  sys::Status status = FileRequest(eax, 0, 0, Near(name));
  *handle = Answer();
  return status;
}

}  // namespace

namespace sys {

Status Open(const char* name, Access access, Handle* handle) {
  return HandleRequest(0x3D00 | static_cast<uint8_t>(access), name, handle);
}

Status Create(const char* name, Handle* handle) { return HandleRequest(0x3C00, name, handle); }

Status CreateNew(const char* name, Handle* handle) {
  return HandleRequest(0x5B00, name, handle);
}

Status Seek(Handle handle, SeekFrom from, int32_t offset, int32_t* position) {
  uint32_t bits = static_cast<uint32_t>(offset);
  Status status = FileRequest(0x4200 | static_cast<uint8_t>(from), handle, bits >> 16,
                              bits & 0xFFFF);
  *position = static_cast<int32_t>((registers.edx << 16) | Answer());
  return status;
}

Status Read(Handle handle, void* buffer, uint16_t count, uint16_t* done) {
  Status status = FileRequest(0x3F00, handle, count, Near(buffer));
  *done = status.ok() ? Answer() : 0;
  return status;
}

Status Write(Handle handle, const void* buffer, uint16_t count, uint16_t* done) {
  Status status = FileRequest(0x4000, handle, count, Near(buffer));
  *done = status.ok() ? Answer() : 0;
  return status;
}

Status Commit(Handle handle) {
  Status status = FileRequest(0x6800, handle, 0, 0);
  // Before DOS 3.3 there is no commit: the close completes the write.
  if (status.error == kInvalidFunction && !status.critical.raised) return kDone;
  return status;
}

Status Close(Handle handle) { return FileRequest(0x3E00, handle, 0, 0); }

Status Delete(const char* name) { return FileRequest(0x4100, 0, 0, Near(name)); }

uint16_t DeviceInformation(Handle handle) {
  Registers& r = Call(kDos, 0x4400, handle);
  return Refused() ? 0 : static_cast<uint16_t>(r.edx);
}

void DirectConsoleOutput(uint8_t byte) { Call(kDos, 0x0600, 0, 0, byte); }

Geometry DisplayGeometry() {
  Registers& r = Call(kVideo, 0x0F00);
  uint8_t mode = r.eax & 0x7F;
  display.columns = static_cast<uint8_t>(r.eax >> 8);
  uint8_t rowsLessOne = static_cast<uint8_t>(far_read8(kBiosData, kRowsLessOne));
  display.rows = rowsLessOne == 0 ? 25 : rowsLessOne + 1;
  display.segment = mode == 7 ? 0xB000 : 0xB800;
  return {display.columns, display.rows};
}

void PutCell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  uint16_t offset = (row * display.columns + column) * 2;
  far_write16(display.segment, offset, character | (attribute << 8));
}

void ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines, uint8_t attribute) {
  Call(kVideo, 0x0600 | lines, attribute << 8, top << 8,
       (bottom << 8) | (display.columns - 1));
}

void SetCursorPosition(uint8_t row, uint8_t column) {
  Call(kVideo, 0x0200, 0, 0, (row << 8) | column);
}

void GetCursorPosition(uint8_t* row, uint8_t* column) {
  Registers& r = Call(kVideo, 0x0300);
  *row = static_cast<uint8_t>(r.edx >> 8);
  *column = static_cast<uint8_t>(r.edx);
}

uint16_t GetCursorShape() { return static_cast<uint16_t>(Call(kVideo, 0x0300).ecx); }
void SetCursorShape(uint16_t shape) { Call(kVideo, 0x0100, 0, shape); }

void FlushKeyboard() {
  while (!(Call(kKeyboard, 0x0100).flags & kZeroFlag)) Call(kKeyboard, 0x0000);
}

uint16_t WaitKey() { return static_cast<uint16_t>(Call(kKeyboard, 0x0000).eax); }

bool GetBreakFlag() { return (Call(kDos, 0x3300).edx & 0xFF) != 0; }
void SetBreakFlag(bool on) { Call(kDos, 0x3301, 0, 0, on ? 1 : 0); }

void TakeOverCriticalErrors() {
  Registers& r = Call(kDos, 0x3500 | kCriticalVector);
  systemCriticalOffset = static_cast<uint16_t>(r.ebx);
  systemCriticalSegment = r.es;
  Call(kDos, 0x2500 | kCriticalVector, 0, 0, Near(reinterpret_cast<const void*>(critical_handler)));
}

void RestoreCriticalErrors() {
  Call(kDos, 0x2500 | kCriticalVector, 0, 0, systemCriticalOffset, systemCriticalSegment);
}

void ReleaseMemory() { Call(kDos, 0x4A00, Near(__memory_end) >> 4); }

// A program the child left resident may sit right behind our block.
bool ReclaimMemory() {
  Call(kDos, 0x4A00, Near(__reclaimable_end) >> 4);
  return !Refused();
}

// The environment lies in its own segment: the string asked for is copied
// into the program's memory, valid until the next call.
const char* EnvironmentString(uint16_t index) {
  uint16_t segment = far_read8(psp_segment, 0x2C) | (far_read8(psp_segment, 0x2D) << 8);
  uint16_t at = 0;
  for (uint16_t i = 0;; ++i) {
    if (far_read8(segment, at) == 0) return nullptr;
    if (i == index) break;
    while (far_read8(segment, at) != 0) ++at;
    ++at;
  }
  uint16_t n = 0;
  for (uint8_t c; (c = far_read8(segment, at + n)) != 0 && n + 1 < kEnvironmentCopy; ++n) {
    environmentCopy[n] = static_cast<char>(c);
  }
  environmentCopy[n] = '\0';
  return environmentCopy;
}

Status Execute(const char* program, const uint8_t* tail) {
  execParameters = {0, Near(tail), psp_segment, Near(blankFcb), psp_segment,
                    Near(blankFcb), psp_segment};
  Call(kDos, 0x4B00, Near(&execParameters), 0, Near(program));
  if (Refused()) return {Answer(), 0, {false, 0, false}};
  return kDone;
}

Place PlaceOf(const void* returnAddress) {
  return {psp_segment, Near(returnAddress)};
}

void Terminate(uint8_t status) {
  Call(kDos, 0x4C00 | status);
  __builtin_unreachable();
}

}  // namespace sys
