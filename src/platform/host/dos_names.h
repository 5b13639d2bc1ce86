// DOS names on the host: drive letters mapped to folders, "\" and "/" as
// separators, and names matched without regard to case.
#pragma once

#include <string>

#include "platform.h"

namespace host {

// C: is the folder the program started in; KORVANUS_DRIVES="D=/path;E=/other"
// maps further letters. False, with the entry, when an entry is not a letter
// other than C (and not given before), "=" and a folder.
bool SetUpDrives(std::string* malformed);

// The host path of a DOS name, or the DOS refusal when there is none. A name
// that starts with "/" is a host path and needs no drive.
sys::Status ResolveDosName(const char* dosName, std::string* path);

}  // namespace host
