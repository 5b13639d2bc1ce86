// The command interpreter runs one command line: the machine is handed to
// it and taken back.
#pragma once

#include <cstdint>
#include <string_view>

#include "failures.h"
#include "platform_tuning.h"

namespace korvanus {

constexpr uint16_t kMaxCommandLength = sys::kMaxCommandLength;

[[gnu::noinline]] void RunCommand(std::string_view command);
// The same on behalf of the operation at place, which a failure names.
void RunCommandFor(std::string_view command, Place place);

}  // namespace korvanus
