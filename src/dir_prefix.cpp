#include "dir_prefix.h"

namespace korvanus {

constinit Prefix DirPrefix;

namespace {

// Needed only until the file is open, never while a command runs.
[[gnu::section(".between_commands")]] constinit FileName fileName;

}  // namespace

const char* InDirPrefix(std::string_view name) {
  fileName.Clear();
  fileName.Append(DirPrefix.View());
  fileName.Append(name);
  return fileName.CString();
}

}  // namespace korvanus
