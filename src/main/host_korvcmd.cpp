// The stand-in interpreter on the host: korvcmd "/C <command>".
// KORVCMD_VERSION sets what VER reports (default 6.00).
#include <cstdlib>
#include <string>

#include "dos_names.h"
#include "korvcmd/korvcmd.h"

int main(int argc, char** argv) {
  host::SetUpDrives();
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  const char* version = std::getenv("KORVCMD_VERSION");
  korvcmd::RunTail(tail, version ? version : "6.00");
  return 0;
}
