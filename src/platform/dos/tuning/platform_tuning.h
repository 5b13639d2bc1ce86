// Sizes and strategies this platform chooses for the core, found through
// the include path. Result files are under 100 bytes here, and every byte
// of code counts.
#pragma once

#include "dos_limits.h"

// Buffers needed only between commands: the linker script places them
// where the interpreter may have their memory while a command runs.
#define KORVANUS_BETWEEN_COMMANDS [[gnu::section(".between_commands")]]
