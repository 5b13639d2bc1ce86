// The size check and the patch of the six bytes.
#pragma once

#include <array>
#include <cstdint>

namespace korvanus {

// What QBASIC.EXE of MS-DOS 6.0 is known by: its length and the six bytes
// of PatchField at their offset, before and after the patch.
constexpr int32_t kExpectedLength = 194309;
constexpr int32_t kFieldOffset = 187504;
using Field = std::array<uint8_t, 6>;
constexpr Field kUnpatched = {'*', '.', 'T', 'X', 'T', 0};
constexpr Field kPatched = {'*', '.', '*', 0, 0, 0};

[[noreturn]] void PatchTarget();

}  // namespace korvanus
