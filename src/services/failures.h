// Failure numbers and their texts, and how a refused DOS request becomes one.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform.h"

namespace korvanus {

// Where a failure happened: the return address of the failed operation in
// its caller, turned into a segment and offset only for the report.
using Place = const void*;

enum class Failure : uint8_t {
  kIllegalFunctionCall = 5,
  kOutOfMemory = 7,
  kOutOfStringSpace = 14,
  kDeviceTimeout = 24,
  kDeviceFault = 25,
  kOutOfPaper = 27,
  kFileNotFound = 53,
  kDeviceIOError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// The text shown for a failure; "Unprintable error" when it has none.
std::string_view FailureText(Failure failure);

// A refused file step: sharing conflicts, device errors and a full disk speak
// for themselves; anything else is the caller's failure.
Failure FileStepFailure(sys::Status status, Failure otherwise);

}  // namespace korvanus
