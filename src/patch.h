// The size check and the patch of the six bytes.
#pragma once

#include <cstdint>
#include <span>

#include "platform.h"

namespace korvanus {

[[noreturn]] void PatchTarget();

// Short reads are filled with zero bytes.
[[gnu::noinline]] void ReadBytesAt(sys::Handle handle, int32_t offset,
                                   std::span<uint8_t> bytes);
// Straight to the file system, committed before it returns.
[[gnu::noinline]] void WriteBytesAt(sys::Handle handle, int32_t offset,
                                    std::span<const uint8_t> bytes);

}  // namespace korvanus
