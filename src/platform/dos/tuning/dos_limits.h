// What MS-DOS allows and what KORVANUS.COM chooses there, once: the
// simulation of the unit tests stands for MS-DOS and takes the same.
#pragma once

#include <cstdint>

namespace sys {

constexpr uint16_t kMaxCommandLength = 124;  // "/C " and the CR fill the 127 of a tail
constexpr uint16_t kMaxReplyLength = 255;    // a line of DOS's own line input
constexpr uint16_t kResultBlock = 4096;      // bytes read from the result file at a time
constexpr uint16_t kCopyBlock = 512;         // bytes korvcmd's COPY moves at a time
constexpr bool kFastScan = false;            // small: every byte of code counts

}  // namespace sys
