// Sizes and strategies this platform chooses for the core, found through
// the include path. Result files are under 100 bytes here, and
// every byte of code counts.
#pragma once

#include <cstdint>

// Buffers needed only between commands: the linker script places them
// where the interpreter may have their memory while a command runs.
#define KORVANUS_BETWEEN_COMMANDS [[gnu::section(".between_commands")]]

namespace sys {

constexpr uint16_t kResultBlock = 4096;  // bytes read from the result file at a time
constexpr uint16_t kCopyBlock = 512;   // bytes korvcmd's COPY moves at a time
constexpr uint16_t kMaxCommandLength = 124;  // "/C " and the CR fill the 127 of a tail
constexpr uint16_t kMaxReplyLength = 255;    // a line of DOS's own line input
constexpr bool kFastScan = false;  // small: every byte of code counts

}  // namespace sys
