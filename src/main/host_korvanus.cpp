// The host program: a Linux command line around one run. DIR serves as
// drive C: and its current directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_names.h"
#include "host/check_undo.h"
#include "host/drive_lock.h"
#include "host/settings.h"
#include "host_korvcmd.h"
#include "host_platform.h"
#include "korvcmd_token.h"
#include "services/result_file.h"
#include "stages/run.h"

namespace {

// Repeats values kept elsewhere: 60 is kDefaultLockWait in host/settings.cpp, and the statuses of
// --check are the constants in host/check_undo.h. A change there must be made here too.
constexpr const char* kUsage =
    "Usage: korvanus [DIR]\n"
    "       korvanus --check [DIR [DOSDIR]] | --undo [DIR [DOSDIR]]\n"
    "Patches QBASIC.EXE of MS-DOS 6.0 so that EDIT's File Open proposes *.*\n"
    "instead of *.TXT, after COPY has saved it as QBASIC.BAK. DIR serves as\n"
    "drive C: and its current directory (default: the current directory);\n"
    "QBASIC.EXE is sought in C:\\DOS\\, else where the prompt is told.\n"
    "\n"
    "      --check    say what QBASIC.EXE and QBASIC.BAK are, in DOSDIR (such as\n"
    "                 'C:\\EDITORS') or else in C:\\DOS\\ or C:\\, and what a run\n"
    "                 would do; change nothing (exit 0 patched, 1 unpatched,\n"
    "                 3 neither or missing)\n"
    "      --undo     put QBASIC.BAK back over QBASIC.EXE, only when it is the\n"
    "                 original of the patched file\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Environment: COMSPEC, the command interpreter (default: korvcmd beside\n"
    "korvanus); KORVANUS_DRIVES, further drives (D=/mnt/floppy;E=/srv/dos);\n"
    "KORVANUS_LOCK_WAIT, the seconds to wait for another run on the same\n"
    "drives (default 60); KORVCMD_VERSION, what korvcmd's VER reports\n"
    "(default 6.00).\n"
    "Every run ends with exit status 0, also on a refusal; 1 when another run\n"
    "kept the drives past KORVANUS_LOCK_WAIT; 2 for a usage error. See korvanus(1).\n";

// KORVANUS_VERSION and KORVANUS_YEAR must be defined as string literals, since they are joined to
// the text around them at compile time.
constexpr const char* kVersion =
    "korvanus " KORVANUS_VERSION "\n"
    "Copyright " KORVANUS_YEAR " The KORVANUS developers.\n"
    "MIT licence: anyone may use, change and pass on this program.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Standard output that did not take the text (a full disk, a closed
// descriptor) is an error, as with the GNU tools: the answer was not given.
[[noreturn]] void ExitAfterOutput(int status) {
  // fflush reports what fails now, ferror what failed in an earlier write; both are needed, as a
  // long text may be written out in parts.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "korvanus: write error on standard output: %s\n", std::strerror(error));
    // Unlike exit, _Exit runs no exit handlers, so the process ends at once with 2 and the status
    // passed in is dropped.
    std::_Exit(2);
  }
  std::exit(status);
}

// Must be called before anything is changed, as it ends the process; the message is printed as it
// is, so callers escape user text with Printable first.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "korvanus: %s\nTry 'korvanus --help' for more information.\n",
               message.c_str());
  std::exit(2);
}

enum class Job { kPatch, kCheck, kUndo };

struct CommandLine {
  Job job = Job::kPatch;
  // Both pointers refer to argv strings, which last as long as the process, so nothing is copied
  // or freed.
  const char* folder = nullptr;     // nullptr: the current directory
  const char* directory = nullptr;  // where --check and --undo look, as a DOS directory
};

// Options end at "--" or at the folder.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  bool optionsOver = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsOver && (arg == "-h" || arg == "--help" || arg == "/?")) {
      std::fputs(kUsage, stdout);
      ExitAfterOutput(0);
    }
    if (!optionsOver && arg == "--version") {
      std::fputs(kVersion, stdout);
      ExitAfterOutput(0);
    }
    if (!optionsOver && (arg == "--check" || arg == "--undo")) {
      Job job = arg == "--check" ? Job::kCheck : Job::kUndo;
      // kPatch doubles as "no job option yet". Giving the same option twice is harmless; only a
      // different second one is refused.
      if (line.job != Job::kPatch && line.job != job) UsageError("--check and --undo exclude each other");
      line.job = job;
    } else if (!optionsOver && arg == "--") {
      // After this every argument is taken as a folder or directory, so "korvanus -- -old" reaches
      // a folder named "-old".
      optionsOver = true;
    } else if (!optionsOver && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short to count as an option and is taken as a name.
      UsageError("unknown option '" + host::Printable(arg) + "'");
    } else if (line.folder == nullptr) {
      line.folder = argv[i];
    } else if (line.directory == nullptr) {
      line.directory = argv[i];
    } else {
      UsageError("one folder and one DOS directory at most, but '" + host::Printable(arg) +
                 "' follows '" + host::Printable(line.directory) + "'");
    }
  }
  // Tested after the loop, once the job is final: "korvanus A B" is refused, while in "korvanus
  // --check A B" B is the DOS directory.
  if (line.directory != nullptr && line.job == Job::kPatch) {
    UsageError("one folder at most, but '" + host::Printable(line.directory) + "' follows '" +
               host::Printable(line.folder) + "' (a DOS directory goes with --check or --undo)");
  }
  return line;
}

// Makes folder the current directory of the whole process, which then serves as drive C:. Returns
// only on success; a folder that is missing, is no directory or may not be entered is a usage
// error with status 2.
void EnterFolder(const char* folder) {
  std::string shown = "'" + host::Printable(folder) + "': ";
  struct stat st;
  if (stat(folder, &st) != 0) UsageError(shown + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) UsageError(shown + "Not a directory");
  if (chdir(folder) != 0) UsageError(shown + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  if (line.folder != nullptr) EnterFolder(line.folder);
  host::Settings settings;
  std::string message;
  // Read before the job is looked at, so a malformed setting ends --check and --undo with 2 just
  // as it does a patch run.
  if (!host::ReadSettings(&settings, &message)) {
    std::fprintf(stderr, "korvanus: %s\n", message.c_str());
    return 2;
  }
  // Answered before the interpreter is set up and before any lock is taken, so --check never waits
  // for another run. Its status is the answer, hence the check that standard output took the text.
  if (line.job == Job::kCheck) ExitAfterOutput(host::Check(line.directory));
  static constexpr unsigned char kToken[] = KORVCMD_TOKEN;
  // DefaultInterpreter does more than return a path: it also sets COMSPEC to it when that is unset
  // or empty.
  host::LinkInterpreter(host::DefaultInterpreter(), korvcmd::HostMain, kToken);
  std::string folder;
  std::string why;
  // From here on the locks are held until the process ends, which covers both --undo and the patch
  // run; each of them writes files.
  switch (host::LockDriveFolders(settings.lockWait, &folder, &why)) {
    case host::LockResult::kBusy:
      std::fprintf(stderr, "korvanus: another run is still using %s; gave up after %u s\n",
                   folder.c_str(), settings.lockWait);
      return 1;
    case host::LockResult::kRefused:
      std::fprintf(stderr, "korvanus: %s %s; nothing changed\n", folder.c_str(), why.c_str());
      return 1;
    // Only kLocked arrives here: LockDriveFolders reports folders without locks on standard error
    // itself and carries on, so kNoLocks is not returned.
    default: break;
  }
  // Undo's kRestored and kRefused are used directly as exit statuses 0 and 1.
  if (line.job == Job::kUndo) return host::Undo(line.directory);
  host::SetUpHost(korvanus::kResultFileName);
  // Should this return, main ends without a return statement, which in C++ means status 0, as the
  // usage text promises for a run.
  korvanus::RunKorvanus();
}
