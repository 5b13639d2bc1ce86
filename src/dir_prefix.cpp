#include "dir_prefix.h"

#include "platform_tuning.h"

namespace korvanus {

constinit Prefix DirPrefix;

namespace {

// Needed only until the file is open, never while a command runs.
KORVANUS_BETWEEN_COMMANDS constinit FileName fileName;

}  // namespace

const char* InDirPrefix(std::string_view name) {
  fileName.Clear();
  fileName.Append(DirPrefix.View());
  fileName.Append(name);
  return fileName.CString();
}

}  // namespace korvanus
