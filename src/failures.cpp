#include "failures.h"

namespace korvanus {
namespace {

struct FailureRow {
  Failure failure;
  const char* text;
};

constexpr FailureRow kFailureTable[] = {
    {Failure::kIllegalFunctionCall, "Illegal function call"},
    {Failure::kOutOfMemory, "Out of memory"},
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

// Driver error codes of the critical-error handler.
constexpr uint8_t kWriteProtected = 0x00;
constexpr uint8_t kUnknownUnit = 0x01;
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kUnknownMedia = 0x07;
constexpr uint8_t kOutOfPaperCode = 0x09;
constexpr uint8_t kWriteFault = 0x0A;

bool IsSharingConflict(uint16_t code) {
  return code == sys::error::kSharingViolation ||
         code == sys::error::kLockViolation;
}

Failure DeviceFailure(const sys::CriticalError& critical) {
  switch (critical.code) {
    case kWriteProtected: return Failure::kPermissionDenied;
    case kUnknownUnit: return Failure::kDeviceUnavailable;
    case kOutOfPaperCode: return Failure::kOutOfPaper;
    case kWriteFault: return Failure::kDeviceFault;
    case kNotReady:
      return critical.characterDevice ? Failure::kDeviceTimeout
                                      : Failure::kDiskNotReady;
    case kUnknownMedia:
      if (!critical.characterDevice) return Failure::kDiskMediaError;
      break;
  }
  return Failure::kDeviceIOError;
}

}  // namespace

std::string_view FailureText(Failure failure) {
  for (const FailureRow& row : kFailureTable) {
    if (row.failure == failure) return row.text;
  }
  return "Unprintable error";
}

Failure FileStepFailure(const sys::Status& status, Failure otherwise) {
  if (IsSharingConflict(status.extended) || IsSharingConflict(status.error)) {
    return Failure::kPermissionDenied;
  }
  if (status.critical.raised) return DeviceFailure(status.critical);
  if (status.error == sys::error::kDiskFull) return Failure::kDiskFull;
  return otherwise;
}

}  // namespace korvanus
