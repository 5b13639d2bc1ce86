/*
 * Turns the outcome of a refused file step into a Failure, and a Failure into the message text for
 * it. FileStepFailure decides from the status, passing critical errors to DeviceFailure; the
 * caller supplies the failure to use when nothing more specific applies.
 */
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

Failure DeviceFailure(const sys::CriticalError& critical) {
  switch (critical.code) {
    case sys::driver::kWriteProtected: return Failure::kPermissionDenied;
    case sys::driver::kUnknownUnit: return Failure::kDeviceUnavailable;
    case sys::driver::kOutOfPaper: return Failure::kOutOfPaper;
    case sys::driver::kWriteFault: return Failure::kDeviceFault;
    // The same driver code reads differently by device: not ready is a timeout on a character
    // device, but a disk not ready otherwise.
    case sys::driver::kNotReady:
      return critical.characterDevice ? Failure::kDeviceTimeout
                                      : Failure::kDiskNotReady;
    case sys::driver::kUnknownMedia:
      if (!critical.characterDevice) return Failure::kDiskMediaError;
      // Unknown media makes no sense for a character device, so it falls to the general I/O error
      // below.
      break;
  }
  return Failure::kDeviceIOError;
}

}  // namespace

std::string_view FailureText(Failure failure) {
  for (const FailureRow& row : kFailureTable) {
    if (row.failure == failure) return row.text;
  }
  // Reached only by a Failure without a row in the table.
  return "Unprintable error";
}

Failure FileStepFailure(const sys::Status& status, Failure otherwise) {
  // The order matters: a sharing conflict may also arrive as a critical error, and tested later it
  // would be reported as a device failure. Either error code is enough to show it.
  if (sys::error::IsSharingConflict(status.extended) ||
      sys::error::IsSharingConflict(status.error)) {
    return Failure::kPermissionDenied;
  }
  if (status.critical.raised) return DeviceFailure(status.critical);
  if (status.error == sys::error::kDiskFull) return Failure::kDiskFull;
  return otherwise;
}

}  // namespace korvanus
