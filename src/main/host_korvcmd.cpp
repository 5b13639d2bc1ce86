// The stand-in interpreter on the host: korvcmd "/C <command>".
// KORVCMD_VERSION sets what VER reports (default 6.00).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_names.h"
#include "host_platform.h"
#include "korvcmd/korvcmd.h"

namespace {

constexpr const char* kUsage =
    "Usage: korvcmd /C COMMAND\n"
    "A stand-in for the MS-DOS 6.0 command interpreter, for korvanus: runs one\n"
    "COMMAND, VER, COPY FROM TO or DEL FILE, each with an optional >FILE.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Environment: KORVCMD_VERSION, what VER reports (default 6.00);\n"
    "KORVANUS_DRIVES, further drives (D=/mnt/floppy;E=/srv/dos).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--version")) {
    std::puts("korvcmd " KORVANUS_VERSION);
    return 0;
  }
  host::SayRefusalsAsTheInterpreter();
  std::string malformed;
  if (!host::SetUpDrives(&malformed)) {
    std::fprintf(stderr, "korvcmd: KORVANUS_DRIVES: malformed entry '%s'\n", malformed.c_str());
    return 2;
  }
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  const char* version = std::getenv("KORVCMD_VERSION");
  korvcmd::RunTail(tail, version ? version : "6.00");
  host::SayInterpreterNotes();
  return 0;
}
