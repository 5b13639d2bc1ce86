// The stand-in interpreter on the host: korvcmd "/C <command>".
// KORVCMD_VERSION sets what VER reports (default 6.00).
#include "host_korvcmd.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_names.h"
#include "host_platform.h"
#include "korvcmd/korvcmd.h"

namespace {

// Every end: what standard output holds is written, nothing else of the
// process is run (see host_korvcmd.h).
[[noreturn]] void Leave(int status) {
  std::fflush(stdout);
  _exit(status);
}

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

constexpr const char* kVersion =
    "korvcmd " KORVANUS_VERSION "\n"
    "Copyright " KORVANUS_YEAR " The KORVANUS developers.\n"
    "MIT licence: anyone may use, change and pass on this program.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "korvcmd: %s\nTry 'korvcmd --help' for more information.\n",
               message.c_str());
  Leave(2);
}

// An answer that standard output did not take is an error (exit status 2).
[[noreturn]] void Answer(const char* text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "korvcmd: write error on standard output: %s\n", std::strerror(error));
    _exit(2);
  }
  Leave(0);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The tail must be "/C" and a command, as korvanus always gives it: korvcmd
// has no prompt of its own to fall back on.
void CheckTail(const std::string& tail) {
  size_t start = 0;
  while (start < tail.size() && IsBlank(tail[start])) ++start;
  if (tail.size() - start < 2 || tail[start] != '/' || (tail[start + 1] | 0x20) != 'c') {
    UsageError("expected /C and a command, not '" + tail + "'");
  }
  for (size_t i = start + 2; i < tail.size(); ++i) {
    if (!IsBlank(tail[i])) return;
  }
  UsageError("no command after /C");
}

}  // namespace

namespace korvcmd {

#ifdef KORVCMD_PROBE
// Test builds only: writes down what the process was started with, before
// it does anything (tests/host/probe/).
void ReportProcessState(int argc, char** argv);
#endif

void HostMain(int argc, char** argv) {
#ifdef KORVCMD_PROBE
  ReportProcessState(argc, argv);
#endif
  if (argc < 2) UsageError("no command given (korvcmd /C COMMAND)");
  std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "/?") Answer(kUsage);
  if (first == "--version") Answer(kVersion);
  if (first.size() > 1 && first[0] == '-') UsageError("unknown option '" + host::Printable(first) + "'");
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  CheckTail(tail);
  // Past a file-size limit a write falls short, and COPY removes its part.
  std::signal(SIGXFSZ, SIG_IGN);
  host::SayRefusalsAsTheInterpreter();
  std::string malformed;
  if (!host::SetUpDrives(&malformed)) {
    std::fprintf(stderr, "korvcmd: KORVANUS_DRIVES: malformed entry '%s'\n", malformed.c_str());
    Leave(2);
  }
  const char* version = std::getenv("KORVCMD_VERSION");
  RunTail(tail, version ? version : "6.00");
  host::SayInterpreterNotes();
  Leave(0);
}

}  // namespace korvcmd
