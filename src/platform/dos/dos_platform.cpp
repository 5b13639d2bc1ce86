// The platform functions on MS-DOS: int 21h for files, programs and the
// console, the BIOS for the keyboard and the cursor, and display memory for
// the text. Every interrupt goes through dos_interrupt.
#include "platform.h"

#include "machine.h"
#include "platform_tuning.h"

static_assert(sizeof(sys::CriticalError) == 1);

namespace {

constexpr uint8_t kVideo = 0x10;
constexpr uint8_t kKeyboard = 0x16;
constexpr uint8_t kDos = 0x21;
constexpr uint8_t kCriticalVector = 0x24;
constexpr uint16_t kBiosData = 0x0040;
constexpr uint16_t kRowsLessOne = 0x0084;

// Functions (AH) of int 21h.
constexpr uint8_t kDirectConsole = 0x06;
constexpr uint8_t kDiskReset = 0x0D;
constexpr uint8_t kSetVector = 0x25;
constexpr uint8_t kBreakFlag = 0x33;
constexpr uint8_t kGetVector = 0x35;
constexpr uint8_t kCreate = 0x3C;
constexpr uint8_t kOpen = 0x3D;
constexpr uint8_t kClose = 0x3E;
constexpr uint8_t kRead = 0x3F;
constexpr uint8_t kWrite = 0x40;
constexpr uint8_t kDelete = 0x41;
constexpr uint8_t kSeek = 0x42;
constexpr uint8_t kDeviceControl = 0x44;
constexpr uint8_t kResizeMemory = 0x4A;
constexpr uint8_t kExecute = 0x4B;
constexpr uint8_t kExit = 0x4C;
constexpr uint8_t kFileTime = 0x57;
constexpr uint8_t kExtendedError = 0x59;
constexpr uint8_t kCreateNew = 0x5B;
constexpr uint8_t kTrueName = 0x60;
constexpr uint8_t kCommit = 0x68;
// Functions (AH) of int 10h and int 16h.
constexpr uint8_t kSetCursorShape = 0x01;
constexpr uint8_t kSetCursor = 0x02;
constexpr uint8_t kGetCursor = 0x03;
constexpr uint8_t kScrollUp = 0x06;
constexpr uint8_t kVideoMode = 0x0F;
constexpr uint8_t kReadKey = 0x00;
constexpr uint8_t kPeekKey = 0x01;

// What the critical-error handler notes for a write-protected medium, in
// the layout of machine.h: bit 0 raised, bits 1-6 the driver's code (bit 7,
// the kind of device, masked off).
constexpr uint8_t kWriteProtectedRaised = 0x01 | (sys::driver::kWriteProtected << 1);

// A file request, prepared in registers: a refusal comes with the extended
// error and what the critical-error handler saw. A request that was done
// leaves its answer in the registers; after a refusal they hold the
// extended-error query's, so callers read them only when the status is good.
[[gnu::noinline]] sys::Status FileRequest() {
  critical_error = 0;
  Registers& r = Call(kDos);
  if (!Refused(r)) return sys::kDone;
  uint16_t error = r.ax;
  uint8_t seen = critical_error;
  uint8_t extended = Ask(kDos, kExtendedError).al;
  sys::Status status = {error, extended, {}};
  __builtin_memcpy(&status.critical, &seen, 1);
  if ((seen & 0x7F) == kWriteProtectedRaised) {
    Ask(kDos, kDiskReset);  // the disk buffers hold what could not be written
  }
  return status;
}

struct Display {
  uint8_t columns;
  uint8_t rows;
  uint16_t segment;
};
Display display = {80, 25, 0xB800};

uint16_t systemCriticalOffset;
uint16_t systemCriticalSegment;

constexpr uint16_t kEnvironmentCopy = 128;  // COMSPEC=, a DOS path at most 67 long
char environmentCopy[kEnvironmentCopy];

struct ExecParameters {
  uint16_t environment;  // 0: a copy of ours
  uint16_t tailOffset, tailSegment;
  uint16_t fcb1Offset, fcb1Segment;
  uint16_t fcb2Offset, fcb2Segment;
} __attribute__((packed));

uint8_t blankFcb[37] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
ExecParameters execParameters;

// "/C " and the longest command fit the 127 bytes of a tail's text.
static_assert(3 + sys::kMaxCommandLength <= 127);

// Open and the creates: DS:DX the name, AX the handle (none when refused).
sys::Opened HandleRequest(uint16_t ax, const char* name) {
  RequestAx(ax).dx = Near(name);
  sys::Status status = FileRequest();
  return {status, registers.ax};
}

// Read and write: BX the handle, CX the count, DS:DX the buffer, AX done.
// AH and the count come as one argument, so that all three fit registers.
sys::Moved TransferRequest(uint32_t ahCount, sys::Handle handle, const void* buffer) {
  Registers& r = Request(static_cast<uint8_t>(ahCount >> 16));
  r.bx = handle;
  r.cx = static_cast<uint16_t>(ahCount);
  r.dx = Near(buffer);
  sys::Status status = FileRequest();
  return {status, static_cast<uint16_t>(status.ok() ? registers.ax : 0)};
}

// The program's block resized to the paragraphs that the linker symbol's
// address counts.
bool ResizeMemory(const char* paragraphs) {
  Request(kResizeMemory).bx = Near(paragraphs);
  return !Refused(Call(kDos));
}

sys::Status HandleOnlyRequest(uint8_t ah, sys::Handle handle) {
  Request(ah).bx = handle;
  return FileRequest();
}

}  // namespace

namespace sys {

Opened Open(const char* name, Access access) {
  return HandleRequest(kOpen << 8 | static_cast<uint8_t>(access), name);
}

Opened Create(const char* name) { return HandleRequest(kCreate << 8, name); }

// MS-DOS refuses to create a new file with "access denied" when the
// directory has no free entry (a full root directory, checked on the real
// kernel): a name that exists gives "file exists" instead.
Opened CreateNew(const char* name) {
  Opened opened = HandleRequest(kCreateNew << 8, name);
  if (opened.status.error == error::kAccessDenied && !opened.status.critical.raised) {
    opened.status.error = error::kCannotMakeEntry;
  }
  return opened;
}

Status Seek(Handle handle, SeekFrom from, int32_t offset, int32_t* position) {
  Registers& r = Request(kSeek, static_cast<uint8_t>(from));
  uint32_t bits = static_cast<uint32_t>(offset);
  r.bx = handle;
  r.cx = bits >> 16;
  r.dx = bits;
  Status status = FileRequest();
  // Read by the caller only when the seek was done (see FileRequest).
  *position = static_cast<int32_t>((static_cast<uint32_t>(registers.dx) << 16) | registers.ax);
  return status;
}

Moved Read(Handle handle, void* buffer, uint16_t count) {
  return TransferRequest(uint32_t{kRead} << 16 | count, handle, buffer);
}

Moved Write(Handle handle, const void* buffer, uint16_t count) {
  return TransferRequest(uint32_t{kWrite} << 16 | count, handle, buffer);
}

Status Commit(Handle handle) {
  Status status = HandleOnlyRequest(kCommit, handle);
  // Before DOS 3.3 there is no commit: the close completes the write.
  if (status.error == error::kInvalidFunction && !status.critical.raised) return kDone;
  return status;
}

Status Close(Handle handle) { return HandleOnlyRequest(kClose, handle); }

Status Delete(const char* name) {
  Request(kDelete).dx = Near(name);
  return FileRequest();
}

Status CopyFileTime(Handle from, Handle to) {
  Request(kFileTime, 0x00).bx = from;
  Status status = FileRequest();
  if (!status.ok()) return status;
  Registers& r = registers;
  r.ax = (kFileTime << 8) | 0x01;  // the time (CX) and date (DX) as read
  r.bx = to;
  return FileRequest();
}

// DOS has no links: names that come to the same canonical form (drive, the
// whole path, capitals) name one file.
bool SameFile(Handle, const char* firstName, Handle, const char* secondName) {
  static char canonical[2][128];
  const char* names[2] = {firstName, secondName};
  for (int i = 0; i < 2; ++i) {
    Registers& r = Request(kTrueName);
    r.si = Near(names[i]);
    r.di = Near(canonical[i]);
    if (Refused(Call(kDos))) return false;
  }
  for (int i = 0; canonical[0][i] == canonical[1][i]; ++i) {
    if (canonical[0][i] == '\0') return true;
  }
  return false;
}

Status SetEndOfFile(Handle handle) { return TransferRequest(uint32_t{kWrite} << 16, handle, nullptr).status; }

uint16_t DeviceInformation(Handle handle) {
  Request(kDeviceControl, 0x00).bx = handle;
  Registers& r = Call(kDos);
  return Refused(r) ? 0 : r.dx;
}

void DirectConsoleOutput(uint8_t byte) {
  Request(kDirectConsole).dl = byte;
  Call(kDos);
}

Geometry DisplayGeometry() {
  Registers& r = Ask(kVideo, kVideoMode);
  uint8_t mode = r.al & 0x7F;
  display.columns = r.ah;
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
  Registers& r = Request(kScrollUp, lines);
  r.bh = attribute;
  r.ch = top;
  r.dh = bottom;
  r.dl = display.columns - 1;
  Call(kVideo);
}

void SetCursorPosition(uint8_t row, uint8_t column) {
  Registers& r = Request(kSetCursor);
  r.dh = row;
  r.dl = column;
  Call(kVideo);
}

void GetCursorPosition(uint8_t* row, uint8_t* column) {
  Registers& r = Ask(kVideo, kGetCursor);
  *row = r.dh;
  *column = r.dl;
}

uint16_t GetCursorShape() { return Ask(kVideo, kGetCursor).cx; }

void SetCursorShape(uint16_t shape) {
  Request(kSetCursorShape).cx = shape;
  Call(kVideo);
}

void FlushKeyboard() {
  while (!(Ask(kKeyboard, kPeekKey).flags & kZeroFlag)) Ask(kKeyboard, kReadKey);
}

uint16_t WaitKey() { return Ask(kKeyboard, kReadKey).ax; }

bool GetBreakFlag() { return Ask(kDos, kBreakFlag, 0x00).dl != 0; }

void SetBreakFlag(bool on) {
  Request(kBreakFlag, 0x01).dl = on;
  Call(kDos);
}

void TakeOverCriticalErrors() {
  Registers& r = Ask(kDos, kGetVector, kCriticalVector);
  systemCriticalOffset = r.bx;
  systemCriticalSegment = r.es;
  Request(kSetVector, kCriticalVector).dx = Near(reinterpret_cast<const void*>(critical_handler));
  Call(kDos);
}

void RestoreCriticalErrors() {
  Registers& r = Request(kSetVector, kCriticalVector);
  r.dx = systemCriticalOffset;
  r.ds = systemCriticalSegment;
  Call(kDos);
}

void ReleaseMemory() { ResizeMemory(__memory_paragraphs); }

// A program the child left resident may sit right behind our block.
bool ReclaimMemory() { return ResizeMemory(__reclaimable_paragraphs); }

// The environment lies in its own segment: the string asked for is copied
// into the program's memory, valid until the next call. One pass, a byte at
// a time; an empty string ends the strings.
const char* EnvironmentString(uint16_t index) {
  uint16_t segment = far_read8(psp_segment, 0x2C) | (far_read8(psp_segment, 0x2D) << 8);
  uint16_t length = 0;  // of the string read so far
  for (uint16_t at = 0;; ++at) {
    char c = static_cast<char>(far_read8(segment, at));
    if (c != 0) {
      if (length + 1 < kEnvironmentCopy) environmentCopy[length] = c;
      ++length;
      continue;
    }
    if (length == 0) return nullptr;
    if (index-- == 0) break;
    length = 0;
  }
  environmentCopy[length < kEnvironmentCopy ? length : kEnvironmentCopy - 1] = '\0';
  return environmentCopy;
}

// The tail lies in the caller's memory, which the child leaves alone.
Status Execute(const char* program, const uint8_t* tail) {
  execParameters = {0, Near(tail), psp_segment, Near(blankFcb), psp_segment,
                    Near(blankFcb), psp_segment};
  Registers& r = Request(kExecute, 0x00);
  r.bx = Near(&execParameters);
  r.dx = Near(program);
  if (Refused(Call(kDos))) return Refusal(registers.ax);
  return kDone;
}

Place PlaceOf(const void* returnAddress) {
  return {psp_segment, Near(returnAddress)};
}

void FailureReported() {}

void Terminate(uint8_t status) {
  Ask(kDos, kExit, status);
  __builtin_unreachable();
}

}  // namespace sys
