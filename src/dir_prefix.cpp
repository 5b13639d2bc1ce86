#include "dir_prefix.h"

namespace korvanus {

constinit Prefix DirPrefix;

FileName InDirPrefix(std::string_view name) {
  FileName file;
  file.Append(DirPrefix.View());
  file.Append(name);
  return file;
}

}  // namespace korvanus
