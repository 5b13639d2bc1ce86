// The ELF note by which the file of the interpreter korvanus links in says
// it is that build: korvcmd carries it, in the first page of its file, and
// korvanus looks for it there before it runs that file's code in a child.
#pragma once

#include <cstdint>

namespace host {

constexpr unsigned kTokenSize = 16;

struct LinkedNote {
  uint32_t nameSize = 8;
  uint32_t tokenSize = kTokenSize;
  uint32_t type = 1;
  char name[8] = {'K', 'O', 'R', 'V', 'C', 'M', 'D', '\0'};
  unsigned char token[kTokenSize];
};
static_assert(sizeof(LinkedNote) == 36);

}  // namespace host
