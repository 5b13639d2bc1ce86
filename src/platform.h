// The machine as KORVANUS sees it: MS-DOS and the PC BIOS, in their own terms.
// Every platform (MS-DOS, the Linux host, the unit-test simulation) implements
// these functions; the core calls nothing else.
#pragma once

#include <cstdint>

namespace sys {

using Handle = uint16_t;
constexpr Handle kStdIn = 0;
constexpr Handle kStdOut = 1;

enum class Access : uint8_t { Read = 0, Write = 1, ReadWrite = 2 };
enum class SeekFrom : uint8_t { Start = 0, Current = 1, End = 2 };

// DOS error codes.
namespace error {
constexpr uint16_t kInvalidFunction = 0x01;
constexpr uint16_t kFileNotFound = 0x02;
constexpr uint16_t kPathNotFound = 0x03;
constexpr uint16_t kTooManyOpenFiles = 0x04;
constexpr uint16_t kAccessDenied = 0x05;
constexpr uint16_t kInvalidHandle = 0x06;
constexpr uint16_t kInsufficientMemory = 0x08;
constexpr uint16_t kBadFormat = 0x0B;
constexpr uint16_t kFirstDeviceError = 0x13;  // + the driver's code, up to 1Fh
constexpr uint16_t kGeneralFailure = 0x1F;
constexpr uint16_t kSharingViolation = 0x20;
constexpr uint16_t kLockViolation = 0x21;
constexpr uint16_t kDiskFull = 0x27;
constexpr uint16_t kFileExists = 0x50;
constexpr uint16_t kCannotMakeEntry = 0x52;  // no further directory entry

constexpr bool IsSharingConflict(uint16_t code) {
  return code == kSharingViolation || code == kLockViolation;
}
}  // namespace error

// Error codes of a device driver, as the critical-error handler gets them.
namespace driver {
constexpr uint8_t kWriteProtected = 0x00;
constexpr uint8_t kUnknownUnit = 0x01;
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kUnknownMedia = 0x07;
constexpr uint8_t kOutOfPaper = 0x09;
constexpr uint8_t kWriteFault = 0x0A;
constexpr uint8_t kReadFault = 0x0B;
constexpr uint8_t kGeneralFailure = 0x0C;
}  // namespace driver

// What the critical-error (int 24h) handler saw during the failed request.
// Status fits four bytes, so that it comes back in a register.
struct CriticalError {
  bool raised : 1;
  uint8_t code : 6;          // the driver's error code (DI low byte)
  bool characterDevice : 1;  // else a disk
};

struct Status {
  uint16_t error;    // 0 when the request was done
  uint8_t extended;  // extended error code (int 21h/59h) of a refusal
  CriticalError critical;
  constexpr bool ok() const { return error == 0; }
};
static_assert(sizeof(Status) == 4);

constexpr Status kDone = {0, 0, {false, 0, false}};

// A request refused with a DOS error, its extended error the same code.
constexpr Status Refusal(uint16_t code) {
  return {code, static_cast<uint8_t>(code), {false, 0, false}};
}

// A request failed by a device: the critical-error handler answered Fail.
constexpr Status DeviceError(uint8_t code, bool characterDevice = false) {
  uint16_t error = static_cast<uint16_t>(error::kFirstDeviceError + code);
  return {error, static_cast<uint8_t>(error), {true, code, characterDevice}};
}

// What an open or a create gives: the handle when it was done. Eight bytes,
// so that it comes back in registers, as Status does.
struct alignas(4) Opened {  // handle: undefined when refused
  Status status;
  Handle handle;
};
static_assert(sizeof(Opened) == 8);

// What a read or a write gives: the bytes it moved (0 when refused).
struct alignas(4) Moved {
  Status status;
  uint16_t done;
};
static_assert(sizeof(Moved) == 8);

// File services. Names are ASCIZ DOS names; opens use compatibility sharing.
Opened Open(const char* name, Access access);
Opened Create(const char* name);  // normal attributes, length 0
Opened CreateNew(const char* name);  // refused when it exists
// *position is the new position when the seek is done, and undefined when not.
Status Seek(Handle handle, SeekFrom from, int32_t offset, int32_t* position);
Moved Read(Handle handle, void* buffer, uint16_t count);
Moved Write(Handle handle, const void* buffer, uint16_t count);
// Everything written to the file, and its directory entry, on the medium.
Status Commit(Handle handle);
Status Close(Handle handle);
Status Delete(const char* name);
// Gives to the date and time of from (int 21h 5700h, 5701h); after the last
// write to to, so that its close keeps them.
Status CopyFileTime(Handle from, Handle to);

// Whether two open files, opened by these names, are one file: MS-DOS
// compares the names' canonical forms (int 21h 60h), the host the files.
bool SameFile(Handle first, const char* firstName, Handle second, const char* secondName);
// The file ends at its position (on MS-DOS, a write of no bytes).
Status SetEndOfFile(Handle handle);

// Device information word of a handle (bit 7: character device; bit 0:
// console input; bit 1: console output).
uint16_t DeviceInformation(Handle handle);
constexpr uint16_t kCharacterDevice = 0x80;
constexpr uint16_t kConsoleInput = 0x01;
constexpr uint16_t kConsoleOutput = 0x02;

// Direct console output to standard output; no Ctrl+C check, no error.
void DirectConsoleOutput(uint8_t byte);

// The text display. Rows and columns count from 0 here.
struct Geometry {
  uint8_t columns;
  uint8_t rows;
};
Geometry DisplayGeometry();
void PutCell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute);
// Scroll rows top..bottom (all columns) up by lines; lines 0 blanks them.
void ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines, uint8_t attribute);
void SetCursorPosition(uint8_t row, uint8_t column);
void GetCursorPosition(uint8_t* row, uint8_t* column);
constexpr uint16_t kCursorHidden = 0x2000;  // start line bit 5
uint16_t GetCursorShape();
void SetCursorShape(uint16_t shape);

// The keyboard, as the BIOS gives it: scan code high, character low.
void FlushKeyboard();
uint16_t WaitKey();

namespace key {
constexpr uint8_t Character(uint16_t key) { return key & 0xFF; }
constexpr uint8_t Scan(uint16_t key) { return key >> 8; }
constexpr uint16_t kCtrlBreak = 0x0000;
constexpr uint16_t kCtrlC = 0x2E03;
constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kBackspace = 0x0E08;
constexpr uint16_t kEscape = 0x011B;
constexpr uint16_t kUp = 0x4800;
constexpr uint16_t kDown = 0x5000;
constexpr uint16_t kLeft = 0x4B00;
constexpr uint16_t kRight = 0x4D00;
constexpr uint16_t kHome = 0x4700;
constexpr uint16_t kEnd = 0x4F00;
constexpr uint16_t kDelete = 0x5300;
}  // namespace key

// System settings taken over for the run.
bool GetBreakFlag();
void SetBreakFlag(bool on);
void TakeOverCriticalErrors();
void RestoreCriticalErrors();

// Memory beyond what the program needs while a child runs, given back for
// that time; false when it cannot be had again.
void ReleaseMemory();
bool ReclaimMemory();

// Environment strings ("NAME=value") in their order; nullptr past the last.
const char* EnvironmentString(uint16_t index);

// Load and execute a program with its command tail and a copy of the
// environment; returns when it has ended. The tail is in the layout of the
// MS-DOS loader, which takes it as it is: a length byte, the text, and a
// carriage return that the length does not count (the text's end where a
// platform's lines outgrow a byte). It stays as it is until then.
Status Execute(const char* program, const uint8_t* tail);

// Where a return address lies, as a real-mode segment and offset.
struct Place {
  uint16_t segment;
  uint16_t offset;
};
Place PlaceOf(const void* returnAddress);

// The run ends on a failure report: a platform may say more about the
// request that failed when the run has ended.
void FailureReported();

[[noreturn]] void Terminate(uint8_t status);

}  // namespace sys
