// The command interpreter runs one command line: the machine is handed to
// it and taken back.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform_tuning.h"
#include "services/failures.h"
#include "services/text.h"

namespace korvanus {

[[gnu::noinline]] void RunCommand(Text command);
// The same on behalf of the operation at place, which a failure names.
void RunCommandFor(Text command, Place place);

}  // namespace korvanus
