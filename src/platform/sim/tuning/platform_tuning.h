// Sizes and strategies this platform chooses for the core, found through
// the include path. As on MS-DOS, which the simulation stands for.
#pragma once

#include <cstdint>

// Buffers needed only between commands: gathered in one section, which the
// simulation spoils while a command runs, as the interpreter may on MS-DOS.
#define KORVANUS_BETWEEN_COMMANDS [[gnu::section("between_commands")]]

namespace sys {

constexpr uint16_t kResultBlock = 4096;  // bytes read from the result file at a time
constexpr uint16_t kCopyBlock = 512;   // bytes korvcmd's COPY moves at a time
constexpr uint16_t kMaxCommandLength = 124;  // as on MS-DOS
constexpr uint16_t kMaxReplyLength = 255;
constexpr bool kFastScan = false;  // as on MS-DOS: the unit tests run the scan that ships there

}  // namespace sys
