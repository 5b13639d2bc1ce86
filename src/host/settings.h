// The host program's settings from the environment, all read before any
// job starts, so that a malformed one stops every job alike (exit 2).
#pragma once

#include <string>

namespace host {

struct Settings {
  unsigned lockWait;  // KORVANUS_LOCK_WAIT: seconds to wait for another run
};

// False, with the message for standard error, when a setting is malformed.
// Sets up the drives (KORVANUS_DRIVES) on the way.
bool ReadSettings(Settings* settings, std::string* message);

// The korvcmd that lives beside this program, which serves when there is no
// COMSPEC (set to it then).
std::string DefaultInterpreter();

}  // namespace host
