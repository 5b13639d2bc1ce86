// Sizes and strategies this platform chooses for the core, found through
// the include path: those of MS-DOS, which the simulation stands for, so
// that the unit tests run the code that ships there.
#pragma once

#include "../../dos/tuning/dos_limits.h"

// Buffers needed only between commands: gathered in one section, which the
// simulation spoils while a command runs, as the interpreter may on MS-DOS.
#define KORVANUS_BETWEEN_COMMANDS [[gnu::section("between_commands")]]
