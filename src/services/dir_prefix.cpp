#include "services/dir_prefix.h"

#include "platform_tuning.h"

namespace korvanus {

constinit Prefix DirPrefix;

namespace {

// Needed only until the file is open, never while a command runs.
KORVANUS_BETWEEN_COMMANDS constinit FileName NameInPrefix;

}  // namespace

const char* InDirPrefix(Text name) {
  NameInPrefix.Clear();
  NameInPrefix.Append(DirPrefix.View());
  NameInPrefix.Append(name);
  return NameInPrefix.CString();
}

}  // namespace korvanus
