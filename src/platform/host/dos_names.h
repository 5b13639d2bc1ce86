// DOS names on the host: drive letters mapped to folders, "\" and "/" as
// separators, and names matched without regard to case.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace host {

// C: is the folder the program started in; KORVANUS_DRIVES="D=/path;E=/other"
// maps further letters. False, with the entry, when an entry is not a letter
// other than C (and not given before), "=" and a folder without control
// characters; the entry is shown with those escaped.
bool SetUpDrives(std::string* malformed);

// A DOS name on the host: a folder and the part of the name beneath it,
// which never leads out of that folder (see beneath.h).
struct HostName {
  std::string root;     // a drive's folder, or the folder of a host path
  std::string beneath;  // relative to root; "." for root itself
  std::string Path() const { return beneath == "." ? root : root + "/" + beneath; }
};

// The host name of a DOS name, or the DOS refusal when there is none. A name
// that starts with "/" is a host path and needs no drive: the user's own
// choice, its folder is its root.
sys::Status ResolveDosName(const char* dosName, HostName* name);

// The folders of the drives, C: first.
std::vector<std::string> DriveFolders();

}  // namespace host
