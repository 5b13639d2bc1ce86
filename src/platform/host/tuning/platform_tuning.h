// Sizes and strategies this platform chooses for the core, found through
// the include path. Linux reads large blocks cheaply, and words of
// 8 bytes are native.
#pragma once

#include <cstdint>

// Buffers needed only between commands stay where they are.
#define KORVANUS_BETWEEN_COMMANDS

namespace sys {

constexpr uint16_t kResultBlock = 65024;  // bytes read from the result file at a time
constexpr uint16_t kCopyBlock = 32768;   // bytes korvcmd's COPY moves at a time
// A folder typed at the prompt may be as long as a Linux path; a command
// line, far longer than any COPY line under it, is one argument of Linux's.
constexpr uint16_t kMaxReplyLength = 4095;
constexpr uint16_t kMaxCommandLength = 32000;
constexpr bool kFastScan = true;  // words and whole lines at a time

}  // namespace sys
