// Sizes and strategies this platform chooses for the core, found through
// the include path. As the host scans, so that the tests and the
// fuzz target cover the word-at-a-time path.
#pragma once

#include <cstdint>

namespace sys {

constexpr uint16_t kResultBlock = 4096;  // bytes read from the result file at a time
constexpr uint16_t kCopyBlock = 512;   // bytes korvcmd's COPY moves at a time
constexpr uint16_t kMaxCommandLength = 124;  // as on MS-DOS
constexpr uint16_t kMaxReplyLength = 255;
constexpr bool kFastScan = true;  // scan by words, line ends inline (more code)

static_assert(!kFastScan || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word-at-a-time scan reads words little-endian");

}  // namespace sys
