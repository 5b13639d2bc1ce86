// QBASIC.EXE of MS-DOS 6.0, as KORVANUS knows it: where it is sought first,
// its name and its backup's, its length, and the six bytes of PatchField at
// their offset, before and after the patch.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvanus {

constexpr std::string_view kDefaultPrefix = "C:\\DOS\\";
constexpr std::string_view kTargetFile = "QBASIC.EXE";
constexpr std::string_view kBackupFile = "QBASIC.BAK";

constexpr int32_t kExpectedLength = 194309;
constexpr int32_t kFieldOffset = 187504;
using Field = std::array<uint8_t, 6>;
constexpr Field kUnpatched = {'*', '.', 'T', 'X', 'T', 0};
constexpr Field kPatched = {'*', '.', '*', 0, 0, 0};

}  // namespace korvanus
