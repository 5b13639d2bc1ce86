// DOS names on the host: drive letters mapped to folders, "\" and "/" as
// separators, and names matched without regard to case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace host {

// C: is the folder the program started in; KORVANUS_DRIVES="D=/path;E=/other"
// maps further letters. False, with the entry, when an entry is not a letter
// other than C (and not given before), "=" and a folder without control
// characters; the entry is shown with those escaped.
bool SetUpDrives(std::string* malformed);

// The current directory's name, however long, or "." where it has none
// (removed, out of reach); in buffers of this program's only, which a
// child of korvanus takes from its own heap.
std::string CurrentFolder();

// A folder that names resolve beneath, open for as long as a name needs it:
// a drive's for the whole run, so that a long path or a folder renamed
// meanwhile changes nothing.
struct Root {
  Root(std::string path, int descriptor, bool readable);
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();
  std::string path;  // its host path, as shown
  int fd;            // O_RDONLY, or O_PATH where the folder may not be read
  bool readable;
};

// A DOS name on the host: a folder and the part of the name beneath it,
// which never leads out of that folder (see beneath.h).
struct HostName {
  std::shared_ptr<const Root> root;  // a drive's folder, or the folder of a host path
  std::string beneath;               // relative to root; "." for root itself
  std::string Path() const;          // for messages: pass it through Printable
};

// The host name of a DOS name, or the DOS refusal when there is none. A name
// that starts with "/" is a host path and needs no drive: the user's own
// choice, its folder is its root.
sys::Status ResolveDosName(const char* dosName, HostName* name);

// The drives' folders, C: first; a drive whose folder was not there at the
// start has none.
std::vector<std::shared_ptr<const Root>> DriveFolders();

// text as it may be written to a terminal: control characters (C0, DEL,
// C1) and bytes that are not UTF-8 as \xNN, so that a name cannot set the
// title, the clipboard or anything else.
std::string Printable(const std::string& text);

// Joins a folder and a name with one slash.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace host
