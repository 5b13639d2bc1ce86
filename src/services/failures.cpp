#include "services/failures.h"

#include <array>

namespace korvanus {
namespace {

using namespace std::string_view_literals;

struct FailureRow {
  Failure failure;
  std::string_view text;
};

// Out of memory first: the DOS start-up code's own report reads that text
// at the table's second byte.
constexpr FailureRow kFailureRows[] = {
    {Failure::kOutOfMemory, "Out of memory"},
    {Failure::kIllegalFunctionCall, "Illegal function call"},
    {Failure::kOutOfStringSpace, "Out of string space"},
    {Failure::kDeviceTimeout, "Device timeout"},
    {Failure::kDeviceFault, "Device fault"},
    {Failure::kOutOfPaper, "Out of paper"},
    {Failure::kFileNotFound, "File not found"},
    {Failure::kDeviceIOError, "Device I/O error"},
    {Failure::kDiskFull, "Disk full"},
    {Failure::kInputPastEndOfFile, "Input past end of file"},
    {Failure::kTooManyFiles, "Too many files"},
    {Failure::kDeviceUnavailable, "Device unavailable"},
    {Failure::kPermissionDenied, "Permission denied"},
    {Failure::kDiskNotReady, "Disk not ready"},
    {Failure::kDiskMediaError, "Disk-media error"},
    {Failure::kPathFileAccessError, "Path/File access error"},
    {Failure::kPathNotFound, "Path not found"},
};

constexpr uint16_t TableSize() {
  uint16_t size = 1;
  for (const FailureRow& row : kFailureRows) size += 1 + row.text.size() + 1;
  return size;
}

// The rows packed without pointers: each failure's number, its text and a
// zero byte; a zero number ends the table.
constexpr auto MakeFailureTable() {
  std::array<char, TableSize()> table{};
  uint16_t at = 0;
  for (const FailureRow& row : kFailureRows) {
    table[at++] = static_cast<char>(row.failure);
    for (char c : row.text) table[at++] = c;
    table[at++] = 0;
  }
  return table;
}

// The failure of each driver code on a disk; a character device times out
// when not ready, and has no media to be unknown.
constexpr Failure kDeviceFailures[] = {
    Failure::kPermissionDenied,   // write protected
    Failure::kDeviceUnavailable,  // unknown unit
    Failure::kDiskNotReady,       // not ready
    Failure::kDeviceIOError,      // unknown command
    Failure::kDeviceIOError,      // CRC error
    Failure::kDeviceIOError,      // bad request length
    Failure::kDeviceIOError,      // seek error
    Failure::kDiskMediaError,     // unknown media
    Failure::kDeviceIOError,      // sector not found
    Failure::kOutOfPaper,         // out of paper
    Failure::kDeviceFault,        // write fault
};
static_assert(kDeviceFailures[sys::driver::kWriteProtected] == Failure::kPermissionDenied &&
              kDeviceFailures[sys::driver::kUnknownUnit] == Failure::kDeviceUnavailable &&
              kDeviceFailures[sys::driver::kNotReady] == Failure::kDiskNotReady &&
              kDeviceFailures[sys::driver::kUnknownMedia] == Failure::kDiskMediaError &&
              kDeviceFailures[sys::driver::kOutOfPaper] == Failure::kOutOfPaper &&
              kDeviceFailures[sys::driver::kWriteFault] == Failure::kDeviceFault);

Failure DeviceFailure(const sys::CriticalError& critical) {
  uint8_t code = critical.code;
  if (critical.characterDevice) {
    if (code == sys::driver::kNotReady) return Failure::kDeviceTimeout;
    if (code == sys::driver::kUnknownMedia) return Failure::kDeviceIOError;
  }
  return code < sizeof kDeviceFailures ? kDeviceFailures[code] : Failure::kDeviceIOError;
}

}  // namespace

// Named for the start-up code, which has no other way to the text.
extern "C" constexpr std::array<char, TableSize()> failure_table = MakeFailureTable();

std::string_view FailureText(Failure failure) {
  for (const char* row = failure_table.data(); *row != 0;) {
    bool wanted = static_cast<uint8_t>(*row++) == static_cast<uint8_t>(failure);
    const char* text = row;
    while (*row != 0) ++row;
    if (wanted) return {text, static_cast<std::string_view::size_type>(row - text)};
    ++row;
  }
  return "Unprintable error"sv;
}

Failure FileStepFailure(sys::Status status, Failure otherwise) {
  if (sys::error::IsSharingConflict(status.extended) ||
      sys::error::IsSharingConflict(status.error)) {
    return Failure::kPermissionDenied;
  }
  if (status.critical.raised) return DeviceFailure(status.critical);
  if (status.error == sys::error::kDiskFull) return Failure::kDiskFull;
  return otherwise;
}

}  // namespace korvanus
