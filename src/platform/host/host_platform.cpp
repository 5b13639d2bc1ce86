// The platform functions on Linux: file descriptors serve as handles, errno
// values become DOS error codes and critical errors.
#include "host_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "beneath.h"
#include "cp437.h"
#include "dos_names.h"
#include "linked_child.h"
#include "linked_note.h"
#include "notes.h"
#include "platform.h"
#include "terminal.h"
#include "write_all.h"

extern char** environ;
extern "C" char __executable_start;

namespace host {
namespace {

enum class Step { Open, Create, Read, Write, Close, Other };

using sys::DeviceError;
using sys::Refusal;
namespace driver = sys::driver;

sys::Status FromErrno(int error, Step step) {
  switch (error) {
    case ENOENT: return Refusal(sys::error::kFileNotFound);
    case EEXIST: return Refusal(sys::error::kFileExists);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Refusal(sys::error::kPathNotFound);
    case EMFILE:
    case ENFILE: return Refusal(sys::error::kTooManyOpenFiles);
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return Refusal(sys::error::kAccessDenied);
    case EAGAIN:
    case EBUSY: return Refusal(sys::error::kSharingViolation);
    case ENOMEM: return Refusal(sys::error::kInsufficientMemory);
    // An open on a read-only medium is refused like one on a read-only file,
    // so that the open falls back to less access; a write is the device's
    // write protection.
    case EROFS:
      return step == Step::Open ? Refusal(sys::error::kAccessDenied)
                                : DeviceError(driver::kWriteProtected);
    case ENXIO:
    case ENODEV: return DeviceError(driver::kNotReady);
    case EPIPE: return DeviceError(driver::kWriteFault, true);
    case EIO: return DeviceError(step == Step::Read ? driver::kReadFault : driver::kWriteFault);
    case ENOSPC:
    case EDQUOT:
      // No room for a new directory entry, or for the data.
      return Refusal(step == Step::Create ? sys::error::kCannotMakeEntry
                                          : sys::error::kDiskFull);
  }
  return Refusal(sys::error::kGeneralFailure);
}

bool breakFlag = true;

// The result file is the run's own: no end leaves it behind (its name set
// by the entry point, resolved once, so that a signal can remove it with
// two system calls).
HostName resultFile;
bool haveResultFile = false;

void RemoveResultFileFromSignal() {
  if (!haveResultFile) return;
  struct stat st;
  const char* name = resultFile.beneath.c_str();
  int folder = resultFile.root->fd;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    unlinkat(folder, name, 0);
  }
}

void RestoreTerminalAndRaise(int signal) {
  Terminal::RestoreFromSignal();
  RemoveResultFileFromSignal();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Another process holding a lock on the file acts as a sharing conflict.
bool LockedElsewhere(int fd, sys::Access access) {
  struct flock lock = {};
  lock.l_type = access == sys::Access::Read ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool failureReported = false;

void Failed(const std::string& path, const std::string& reason) { NoteFailure(path, reason); }
void Done() { ForgetFailure(); }

std::string PathOf(int fd);

// A refused request on an open file, named for the end of the run.
sys::Status FailedOn(int fd, int error, Step step);

// A step that would leave the drive's folder: the name is not there for an
// open, and may not be made or removed.
int Outside(int error, Step step) {
  if (error != EXDEV) return error;
  return step == Step::Open ? ENOENT : EACCES;
}

// Each open file's name, for the commit of its folder, and why it may not
// be written when it is open for reading only.
struct OpenName {
  HostName name;
  std::string readOnlyBecause;
  bool inPlace = false;  // opened for writing as it was, not made by the open
};
std::map<int, OpenName> openNames;

std::string PathOf(int fd) {
  if (fd == STDIN_FILENO) return "standard input";
  if (fd == STDOUT_FILENO) return "standard output";
  auto name = openNames.find(fd);
  return name == openNames.end() ? "handle " + std::to_string(fd) : name->second.name.Path();
}

sys::Status FailedOn(int fd, int error, Step step) {
  std::string reason = std::strerror(error);
  if (error == EBADF) {
    auto name = openNames.find(fd);
    bool known = name != openNames.end() && !name->second.readOnlyBecause.empty();
    reason = known ? name->second.readOnlyBecause : "may not be written (open for reading only)";
  }
  Failed(PathOf(fd), reason);
  return FromErrno(error, step);
}

// A file that other names share is never changed: the change would reach
// them too (a snapshot made with hard links, say, would lose its original).
std::string SharedBy(const struct stat& st) {
  return "has " + std::to_string(st.st_nlink - 1) +
         " other name(s) (hard links): it is not changed, so that they keep their data; "
         "give it a name of its own first (cp -p, then mv)";
}

// Quietly when there is no result file of ours (none, a folder, a link out
// of the drive); one that may not be removed says why.
void RemoveResultFile() {
  if (!haveResultFile) return;
  if (UnlinkBeneath(resultFile) != 0 && errno != ENOENT && errno != EISDIR && errno != EXDEV) {
    NoteLasting(resultFile.Path() + ": cannot be removed: " + std::strerror(errno));
  }
}

// Why a file the interpreter was to make is not there.
std::string WhyNotMade(const HostName& name) {
  int folder = OpenParentBeneath(name);
  if (folder < 0) return std::strerror(ENOENT);
  bool writable = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
  close(folder);
  return writable ? "No such file or directory: the command interpreter did not make it"
                  : "No such file or directory: the command interpreter could not make it, "
                    "as its folder may not be written (Permission denied)";
}

bool interpreter = false;  // this is korvcmd

// A file the interpreter has emptied to copy into: a signal that ends it
// midway empties it again, so that no part of a copy is taken for a backup
// (an empty QBASIC.BAK counts as absent), and removes it where its name is
// still the file itself, not a link to it nor another file put there since.
struct Emptied {
  int folder = -1;
  char name[NAME_MAX + 1] = {};
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
Emptied emptied;

void RemoveEmptiedAndRaise(int signal);

// Every signal whose default ends the process, but the ones ignored, and
// the real-time ones.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGIO, SIGSTKFLT,
                                  SIGSYS,  SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void OnEveryEndingSignal(void (*handler)(int)) {
  for (int s : kEndingSignals) signal(s, handler);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signal(s, handler);
}

// The interpreter catches the signals that end it from the first file it
// empties on: until then its handler would only end it, as their defaults
// do, and a command that empties none (DEL) is spared setting them.
void MakingAnew(int fd, const HostName& name) {
  static bool catching = false;
  if (!catching) OnEveryEndingSignal(RemoveEmptiedAndRaise);
  catching = true;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (emptied.folder >= 0) close(emptied.folder);
  emptied.folder = OpenParentBeneath(name);
  std::string last = name.beneath.substr(name.beneath.rfind('/') + 1);
  emptied.name[0] = '\0';
  if (emptied.folder >= 0 && last.size() <= NAME_MAX) {
    std::memcpy(emptied.name, last.c_str(), last.size() + 1);
  }
  emptied.device = st.st_dev;
  emptied.inode = st.st_ino;
  emptied.fd = fd;
}

void Made(int fd) {
  if (fd == emptied.fd) emptied.fd = -1;
}

void RemoveEmptiedAndRaise(int signal) {
  struct stat st;
  if (emptied.fd >= 0 && ftruncate(emptied.fd, 0) == 0 && emptied.name[0] != '\0' &&
      fstatat(emptied.folder, emptied.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == emptied.device && st.st_ino == emptied.inode) {
    unlinkat(emptied.folder, emptied.name, 0);
  }
  ::signal(signal, SIG_DFL);
  raise(signal);
}

WriteGuard writeGuard = nullptr;

// Only regular files are files: a FIFO, socket or device under a DOS name is
// looked at (O_PATH) but never opened, and refused as a directory is.
sys::Status OpenHostFileAs(const HostName& name, int flags, sys::Access access, int* fd,
                           std::string* why);

sys::Status OpenHostFile(const char* dosName, int flags, sys::Access access,
                         sys::Handle* handle) {
  HostName name;
  sys::Status status = ResolveDosName(dosName, &name);
  if (!status.ok()) {
    Failed(dosName, "no such drive or folder");
    return status;
  }
  int fd = -1;
  std::string why;
  if (writeGuard != nullptr && !writeGuard(name, access != sys::Access::Read, &why)) {
    Failed(name.Path(), why);
    return Refusal(sys::error::kSharingViolation);
  }
  status = OpenHostFileAs(name, flags, access, &fd, &why);
  if (!status.ok()) {
    bool resultMissing = haveResultFile && status.error == sys::error::kFileNotFound &&
                         name.root == resultFile.root && name.beneath == resultFile.beneath;
    Failed(name.Path(), resultMissing ? WhyNotMade(name) : why);
    return status;
  }
  Done();
  struct stat st;
  std::string readOnlyBecause;
  if (access == sys::Access::Read && fstat(fd, &st) == 0 && st.st_nlink > 1) {
    readOnlyBecause = SharedBy(st);
  }
  openNames[fd] = {name, readOnlyBecause, access != sys::Access::Read && !(flags & O_CREAT)};
  *handle = static_cast<sys::Handle>(fd);
  return sys::kDone;
}

// The DOS refusal for errno, and errno told as the reason.
sys::Status Refused(int error, Step step, std::string* why) {
  *why = error == EXDEV ? "leads outside the drive's folder" : std::strerror(error);
  return FromErrno(Outside(error, step), step);
}

sys::Status NotAFile(std::string* why) {
  *why = "not a regular file";
  return Refusal(sys::error::kAccessDenied);
}

sys::Status OpenHostFileAs(const HostName& name, int flags, sys::Access access, int* handle,
                           std::string* why) {
  Step step = flags & O_CREAT ? Step::Create : Step::Open;
  Descriptor found{OpenBeneath(name, O_PATH)};
  if (found.fd >= 0) {
    struct stat st;
    if (fstat(found.fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotAFile(why);
    if (flags & O_EXCL) return Refused(EEXIST, step, why);
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return Refused(errno, step, why);
  }
  bool truncate = flags & O_TRUNC;
  int fd = found.fd >= 0 ? ReopenLooked(found.fd, name, flags & ~(O_CREAT | O_TRUNC))
                         : OpenBeneath(name, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return Refused(errno, step, why);
  Descriptor opened{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotAFile(why);
  if (LockedElsewhere(fd, access)) {
    *why = "in use by another program (locked)";
    return Refusal(sys::error::kSharingViolation);
  }
  if (truncate && st.st_nlink > 1) {
    *why = SharedBy(st);
    return Refusal(sys::error::kAccessDenied);
  }
  if (truncate && ftruncate(fd, 0) != 0) return Refused(errno, Step::Write, why);
  if (truncate && interpreter) MakingAnew(fd, name);
  opened.fd = -1;
  *handle = fd;
  return sys::kDone;
}

// A change to an open file: refused while other names share it.
bool MayChange(int fd, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink <= 1) return true;
  *why = SharedBy(st);
  return false;
}

void WriteFallback(int fd, const std::string& bytes);

// A terminal that gets the lines, not a screen: code page 437 as it can show
// it, the line ends and bells as they are.
sys::Status WriteLinesToTerminal(const void* buffer, uint16_t count, uint16_t* done) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  std::string shown;
  for (uint16_t i = 0; i < count; ++i) {
    if (bytes[i] == 7 || bytes[i] == 10 || bytes[i] == 13) {
      shown += static_cast<char>(bytes[i]);
    } else {
      TheTerminal().AppendGlyph(shown, bytes[i]);
    }
  }
  WriteFallback(STDOUT_FILENO, shown);
  *done = count;
  return sys::kDone;
}

void WriteFallback(int fd, const std::string& bytes) {
  size_t done = WriteAll(fd, bytes.data(), bytes.size());
  if (done < bytes.size() && fd != STDERR_FILENO) WriteFallback(STDERR_FILENO, bytes.substr(done));
}


// A redirected input in Linux line ends: LF ends a line as CR does, and CR
// LF counts once.
bool inputAfterCR = false;

uint16_t ToDosLineEnds(uint8_t* bytes, uint16_t count) {
  uint16_t kept = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    bool afterCR = inputAfterCR;
    inputAfterCR = byte == '\r';
    if (byte == '\n') {
      if (afterCR) continue;
      byte = '\r';
    }
    bytes[kept++] = byte;
  }
  return kept;
}

bool IsBareName(const char* name) { return std::strpbrk(name, "\\/:") == nullptr; }

// A bare name found in a folder of PATH.
bool FindOnPath(const char* name, std::string* path) {
  const char* folders = std::getenv("PATH");
  std::string list = folders ? folders : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The interpreter named by COMSPEC: a host path as given, a bare name on
// PATH (else in the current directory), any other name through the drives.
// The interpreter to start: its path as shown, and, for a DOS name, the
// file found beneath its drive, started through its descriptor so that no
// link swapped in meanwhile leads elsewhere (kept open across the exec for
// a script's own interpreter to read).
struct Interpreter {
  std::string path;
  int fd = -1;
  int error = ENOENT;  // why it was not found
  ~Interpreter() {
    if (fd >= 0) close(fd);
  }
  std::string Started() const {
    return fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path;
  }
};

sys::Status ResolveInterpreter(const char* program, Interpreter* interpreter) {
  if (IsBareName(program) && FindOnPath(program, &interpreter->path)) return sys::kDone;
  HostName name;
  sys::Status status = ResolveDosName(program, &name);
  if (!status.ok()) return status;
  interpreter->path = name.Path();
  if (name.beneath == ".") return sys::kDone;  // a folder: refused below
  Descriptor found{OpenBeneath(name, O_PATH)};
  if (found.fd < 0) {
    interpreter->error = errno;
    return FromErrno(Outside(errno, Step::Open), Step::Open);
  }
  static const bool procFds = access("/proc/self/fd", X_OK) == 0;
  if (procFds) interpreter->fd = fcntl(found.fd, F_DUPFD, 3);
  return sys::kDone;
}

bool StartsLikeDosProgram(const std::string& path) {
  char head[2] = {};
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool dos = read(fd, head, 2) == 2 && ((head[0] == 'M' && head[1] == 'Z') ||
                                        (head[0] == 'Z' && head[1] == 'M'));
  close(fd);
  size_t dot = path.rfind('.');
  std::string ending = dot == std::string::npos ? "" : path.substr(dot);
  for (char& c : ending) c = static_cast<char>(CapitalOf(static_cast<uint8_t>(c)));
  return dos || ending == ".COM" || ending == ".EXE" || ending == ".BAT";
}

void NoteInterpreterFailure(const char* program, const std::string& path, int error) {
  std::string shown = path.empty() ? program : path;
  std::string why = error == ENOEXEC || StartsLikeDosProgram(shown)
                        ? "it is an MS-DOS program, which cannot run here; set COMSPEC to korvcmd"
                        : std::strerror(error);
  NoteInsteadOfFailure("cannot start the command interpreter " + shown + ": " + why);
}

// What the interpreter says on standard error while a command runs would
// land in the middle of the screen: it is kept, and said after the run,
// line by line escaped, as the interpreter may be any program.
int interpreterErrors = -1;

void SayInterpreterErrors() {
  if (interpreterErrors < 0 || lseek(interpreterErrors, 0, SEEK_SET) != 0) return;
  std::string said;
  char block[4096];
  ssize_t n;
  while ((n = read(interpreterErrors, block, sizeof block)) > 0) said.append(block, n);
  std::string shown;
  for (size_t start = 0; start < said.size();) {
    size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    shown += Printable(said.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  WriteFallback(STDERR_FILENO, shown);
}

// The interpreter linked into this program: its file, as it was at the
// start (a write to it since, in place, changes its status time), and its
// program.
dev_t linkedDevice = 0;
ino_t linkedInode = 0;
struct timespec linkedChange = {};
void (*linkedMain)(int argc, char** argv) = nullptr;

// The signals the interpreter gets as the system has them, whatever this
// run does with them.
constexpr int kDefaultForInterpreter[] = {SIGINT, SIGPIPE, SIGXFSZ};

// Whether the program to start, found as st (and open as fd, or -1), is
// the very file of the linked interpreter, not changed since (written in
// place, given capabilities), and would start as this process: executable
// by it, with no identity of its own to take on (set-user-ID,
// set-group-ID; capabilities were looked for at the start). Asked through
// the descriptor where there is one: a path through /proc costs more.
bool IsLinkedInterpreter(const std::string& started, int fd, const struct stat& st) {
  if (linkedMain == nullptr || st.st_dev != linkedDevice || st.st_ino != linkedInode ||
      st.st_ctim.tv_sec != linkedChange.tv_sec || st.st_ctim.tv_nsec != linkedChange.tv_nsec ||
      (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return false;
  }
  if (fd >= 0) {
    int asked = faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH);
    if (asked == 0 || errno != EINVAL) return asked == 0;
  }
  return faccessat(AT_FDCWD, started.c_str(), X_OK, AT_EACCESS) == 0;
}

// What an exec does to the signals, one call for each: every caught one
// back to its default, ignored ones left ignored.
void DefaultCaughtSignals() {
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction action;
    if (sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_DFL ||
        action.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction reset = {};
    reset.sa_handler = SIG_DFL;
    sigaction(s, &reset, nullptr);
  }
}

// posix_spawn leaves the C library's two signals of its own (thread
// cancellation, set-ID calls) ignored in its child, which the exec keeps:
// the child has them so too. The library's sigaction refuses them.
void IgnoreLibraryInternalSignals() {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } ignored = {SIG_IGN, 0, nullptr, 0};
  for (int s : {__SIGRTMIN, __SIGRTMIN + 1}) {
    syscall(SYS_rt_sigaction, s, &ignored, nullptr, sizeof ignored.mask);
  }
}

// The descriptors open when the interpreter was linked, the run's start:
// what this process inherited, and its drives' folders. Every descriptor it
// opens later is close-on-exec, but for the interpreter's own (a DOS name's
// file, which the exec keeps open for a script).
std::vector<int> startDescriptors;

bool ListDescriptors(std::vector<int>* descriptors) {
  int list = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return false;
  alignas(8) char block[4096];
  long n;
  while ((n = syscall(SYS_getdents64, list, block, sizeof block)) > 0) {
    for (long at = 0; at < n;) {
      struct dirent64* entry = reinterpret_cast<struct dirent64*>(block + at);
      at += entry->d_reclen;
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != list) {
        descriptors->push_back(static_cast<int>(fd));
      }
    }
  }
  close(list);
  std::sort(descriptors->begin(), descriptors->end());
  return n == 0;
}

// What an exec does to the descriptors: every one marked close-on-exec is
// closed. Only those open at the start, the standard ones (standard error
// is the capture's copy) and keep may lack the mark: each is asked, all
// others are closed in ranges between them, as listing the open ones anew
// would cost the child more than all the rest of its start. False where
// the system cannot close ranges.
bool CloseOnExec(int keep) {
  std::vector<int> unmarked = startDescriptors;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, keep}) {
    if (fd >= 0) unmarked.insert(std::upper_bound(unmarked.begin(), unmarked.end(), fd), fd);
  }
  unsigned next = 0;
  for (int fd : unmarked) {
    if (static_cast<unsigned>(fd) < next) continue;  // there already
    if (static_cast<unsigned>(fd) > next && close_range(next, fd - 1, 0) != 0) return false;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC)) close(fd);
    next = fd + 1;
  }
  return close_range(next, ~0U, 0) == 0;
}

// The child's side: the state an exec of the interpreter would start in
// (posix_spawn's actions and attributes as Execute gives them, then the
// exec's own resets), then its program, whose own host platform this
// process has never used. Where the descriptors cannot be closed so, the
// file is exec'd after all.
[[noreturn]] void BecomeInterpreter(const std::string& started, char** argv, int keep,
                                    const sigset_t& mask, bool cleared) {
  if (interpreterErrors >= 0 && dup2(interpreterErrors, STDERR_FILENO) < 0) _exit(127);
  if (!cleared) DefaultCaughtSignals();
  for (int s : kDefaultForInterpreter) signal(s, SIG_DFL);
  IgnoreLibraryInternalSignals();
  if (!CloseOnExec(keep)) {
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(started.c_str(), argv, environ);
    _exit(127);
  }
  // Nothing this run left in its standard streams' buffers is the child's:
  // on this process's memory, they were written before it started.
  for (FILE* stream : {stdin, stdout, stderr}) {
    __fpurge(stream);
    clearerr(stream);
  }
  prctl(PR_SET_NAME, started.c_str() + started.rfind('/') + 1);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  linkedMain(2, argv);
  _exit(0);
}

struct ChildStart {
  const std::string& started;
  char** argv;
  int keep;
  const sigset_t& mask;
  const cpu_set_t* processors;  // the ones to take back, or nullptr
  bool cleared;                 // whether its caught signals are at their defaults
};

[[noreturn]] void StartChild(void* data) {
  ChildStart& start = *static_cast<ChildStart*>(data);
  linked::EnterChild();
  if (start.processors != nullptr) {
    sched_setaffinity(0, sizeof *start.processors, start.processors);
  }
  BecomeInterpreter(start.started, start.argv, start.keep, start.mask, start.cleared);
}

// How a child ended, once it has.
int Reaped(pid_t child) {
  int ended = 0;
  while (waitpid(child, &ended, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

// The child on this process's memory, with its caught signals back to
// their defaults as an exec puts them, in the same call; where the kernel
// (or a filter of its calls) refuses that, a child forked on a copy of it,
// which puts them back one by one. Run to its end: 0 and how it ended
// (*ended), or errno.
int RunChild(ChildStart* start, int* ended) {
  struct clone_args args = {};
  args.flags = CLONE_CLEAR_SIGHAND;
  start->cleared = true;
  if (linked::CloneOnThisMemory(&args, StartChild, start, ended) >= 0) return 0;
  start->cleared = false;
  pid_t forked = fork();
  if (forked == 0) StartChild(start);
  if (forked < 0) return errno;
  *ended = Reaped(forked);
  return 0;
}

// The signals that stop a process, which this one leaves to their
// defaults: they stop it as they stop its child, so that a job stopped
// while a command runs (Ctrl+Z) stops whole and gives the shell back the
// terminal.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The linked interpreter in a child, run to its end: 0 and how it ended
// (*ended), or errno. Every signal but those that stop it is held back
// meanwhile, so that none of this run's handlers runs while the child
// does. The child runs on this processor, where the memory it shares is at
// hand and which this process leaves to it, rather than on an idle one
// that must first be woken: both are held to it, the child until it
// starts, this process until the child has been reaped, as it would
// otherwise be woken for that on another one.
int RunLinkedInterpreter(const std::string& started, char** argv, int keep, int* ended) {
  std::fflush(stdout);
  sigset_t held, mask;
  sigfillset(&held);
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int s : kStopSignals) {
    if (!sigismember(&mask, s)) sigdelset(&held, s);
  }
  sigprocmask(SIG_SETMASK, &held, nullptr);
  cpu_set_t processors, here;
  int cpu = sched_getcpu();
  bool pinned = cpu >= 0 && cpu < CPU_SETSIZE &&
                sched_getaffinity(0, sizeof processors, &processors) == 0;
  if (pinned) {
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    pinned = sched_setaffinity(0, sizeof here, &here) == 0;
  }
  ChildStart start{started, argv, keep, mask, pinned ? &processors : nullptr, true};
  int error = RunChild(&start, ended);
  if (pinned) sched_setaffinity(0, sizeof processors, &processors);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  return error;
}

// posix_spawn shares the memory until the exec instead of copying it, and
// reports a failed exec as its result: 0 and how the program ended
// (*ended), or errno.
int SpawnInterpreter(const std::string& started, char** argv, int* ended) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kDefaultForInterpreter) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (interpreterErrors >= 0) {
    posix_spawn_file_actions_adddup2(&actions, interpreterErrors, STDERR_FILENO);
  }
  pid_t child = 0;
  int error = posix_spawn(&child, started.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error == 0) *ended = Reaped(child);
  return error;
}

// Whether the first page of the file open as fd holds the linked
// interpreter's note with this build's token.
bool CarriesNote(int fd, const unsigned char* token) {
  char page[4096];
  ssize_t n = pread(fd, page, sizeof page, 0);
  if (n < static_cast<ssize_t>(sizeof(LinkedNote))) return false;
  LinkedNote note;
  std::memcpy(note.token, token, kTokenSize);
  return memmem(page, n, &note, sizeof note) != nullptr;
}

}  // namespace

void LinkInterpreter(const std::string& path, void (*main)(int argc, char** argv),
                     const unsigned char* token) {
  // Without its file, or a way to close descriptors as an exec does, every
  // interpreter is exec'd.
  // Nor is any file but the very korvcmd of this build, which carries its
  // note in its first page: a file of that name may be anything else.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              fgetxattr(fd, "security.capability", nullptr, 0) < 0 && CarriesNote(fd, token);
  close(fd);
  if (!ours || !linked::KeepStartState() || !ListDescriptors(&startDescriptors)) return;
  linkedDevice = st.st_dev;
  linkedInode = st.st_ino;
  linkedChange = st.st_ctim;
  linkedMain = main;
}

void SetUpHost(const char* result) {
  haveResultFile = ResolveDosName(result, &resultFile).ok();
  interpreterErrors = memfd_create("interpreter errors", MFD_CLOEXEC);
  signal(SIGINT, SIG_IGN);  // Ctrl+C reaches the program only as a key
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write fault of the step
  signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write falls short, as on a full disk
  OnEveryEndingSignal(RestoreTerminalAndRaise);
  TheTerminal().Open();
}

void GuardWrites(WriteGuard guard) { writeGuard = guard; }

void SayRefusalsAsTheInterpreter() {
  SpeakAs("korvcmd");
  KeepEveryFailure();
  interpreter = true;
}

void SayInterpreterNotes() { SayNotes(false); }

}  // namespace host

namespace sys {

using host::FromErrno;
using host::Step;
using host::TheTerminal;

Opened Open(const char* name, Access access) {
  int flags = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  Opened opened = {};
  opened.status = host::OpenHostFile(name, flags, access, &opened.handle);
  return opened;
}

Opened Create(const char* name) {
  Opened opened = {};
  opened.status = host::OpenHostFile(name, O_RDWR | O_CREAT | O_TRUNC, Access::ReadWrite,
                                     &opened.handle);
  return opened;
}

Opened CreateNew(const char* name) {
  Opened opened = {};
  opened.status = host::OpenHostFile(name, O_RDWR | O_CREAT | O_EXCL, Access::ReadWrite,
                                     &opened.handle);
  return opened;
}

Status Seek(Handle handle, SeekFrom from, int32_t offset, int32_t* position) {
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t at = lseek(handle, offset, whence);
  if (at < 0) return host::FailedOn(handle, errno, Step::Other);
  host::Done();
  // DOS gives 32 unsigned bits: a longer position is the longest there is,
  // never wrapped.
  *position = static_cast<int32_t>(static_cast<uint32_t>(at > 0xFFFFFFFF ? 0xFFFFFFFF : at));
  return kDone;
}

Moved Read(Handle handle, void* buffer, uint16_t count) {
  bool redirectedInput = handle == kStdIn && !isatty(STDIN_FILENO);
  for (;;) {
    ssize_t n = read(handle, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {host::FailedOn(handle, errno, Step::Read), 0};
    host::Done();
    uint16_t done = static_cast<uint16_t>(n);
    if (redirectedInput && n > 0) {
      done = host::ToDosLineEnds(static_cast<uint8_t*>(buffer), done);
      if (done == 0) continue;  // only the LF of a CR LF
    }
    return {kDone, done};
  }
}

// As on MS-DOS, a full disk is no error: fewer bytes are written.
Moved Write(Handle handle, const void* buffer, uint16_t count) {
  Moved moved = {};
  if (handle == kStdOut && !TheTerminal().Display()) {
    TheTerminal().NoteOutput(static_cast<const uint8_t*>(buffer), count);
    static const bool toTerminal = isatty(STDOUT_FILENO);  // a run keeps its output
    if (toTerminal) {
      moved.status = host::WriteLinesToTerminal(buffer, count, &moved.done);
      return moved;
    }
  }
  std::string why;
  if (handle != kStdOut && !host::MayChange(handle, &why)) {
    host::Failed(host::PathOf(handle), why);
    moved.status = Refusal(error::kAccessDenied);
    return moved;
  }
  moved.done = static_cast<uint16_t>(host::WriteAll(handle, buffer, count));
  if (moved.done == count) {
    host::Done();
  } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
    host::Failed(host::PathOf(handle), std::strerror(errno));
  } else {
    moved.status = host::FailedOn(handle, errno, Step::Write);
  }
  return moved;
}

// The file's data and its folder's entry for it, so that a new file
// survives a power loss as well. A file changed in place keeps the entry
// it had: its data is enough.
Status Commit(Handle handle) {
  struct stat st;
  if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return kDone;
  auto name = host::openNames.find(handle);
  bool inPlace = name != host::openNames.end() && name->second.inPlace;
  if ((inPlace ? fdatasync(handle) : fsync(handle)) != 0) {
    return host::FailedOn(handle, errno, Step::Write);
  }
  if (name == host::openNames.end() || inPlace) return kDone;
  int folder = host::OpenParentBeneath(name->second.name);
  if (folder < 0) {
    std::string why;
    Status refused = host::Refused(errno, Step::Write, &why);
    host::Failed(host::PathOf(handle), "its folder cannot be synced: " + why);
    return refused;
  }
  int synced = fsync(folder);
  int error = errno;
  close(folder);
  if (synced != 0 && error != EINVAL) return host::FailedOn(handle, error, Step::Write);
  host::Done();
  return kDone;
}

Status Close(Handle handle) {
  host::Made(handle);
  host::openNames.erase(handle);
  if (close(handle) != 0 && errno != EINTR) return FromErrno(errno, Step::Close);
  return kDone;
}

Status Delete(const char* name) {
  host::HostName hostName;
  Status status = host::ResolveDosName(name, &hostName);
  if (!status.ok()) return status;
  if (host::UnlinkBeneath(hostName) != 0) {
    int error = errno;
    std::string why;
    Status refused = host::Refused(error, Step::Other, &why);
    host::Descriptor found{error == EACCES ? host::OpenBeneath(hostName, O_PATH) : -1};
    struct stat st;
    if (found.fd >= 0 && fstat(found.fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    }
    host::Failed(hostName.Path(), "cannot be removed: " + why);
    return refused;
  }
  host::Done();
  return kDone;
}

Status CopyFileTime(Handle from, Handle to) {
  struct stat st;
  if (fstat(from, &st) != 0) return FromErrno(errno, Step::Other);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(to, times) != 0) {
    int error = errno;
    host::Failed(host::PathOf(to), std::string("its date and time are not set: ") +
                                       std::strerror(error));
    return FromErrno(error, Step::Write);
  }
  return kDone;
}

// One file under two names, whichever links or spellings lead to it.
bool SameFile(Handle first, const char*, Handle second, const char*) {
  struct stat a, b;
  return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

Status SetEndOfFile(Handle handle) {
  std::string why;
  if (!host::MayChange(handle, &why)) {
    host::Failed(host::PathOf(handle), why);
    return Refusal(error::kAccessDenied);
  }
  off_t at = lseek(handle, 0, SEEK_CUR);
  if (at < 0 || ftruncate(handle, at) != 0) return host::FailedOn(handle, errno, Step::Write);
  auto name = host::openNames.find(handle);
  if (host::interpreter && at == 0 && name != host::openNames.end()) {
    host::MakingAnew(handle, name->second.name);
  }
  host::Done();
  return kDone;
}

// Standard output is the console only where the terminal is the display;
// a terminal that is not (another one, a dumb one) is a character device
// that gets the lines.
uint16_t DeviceInformation(Handle handle) {
  constexpr uint16_t kConsole = kCharacterDevice | kConsoleInput | kConsoleOutput;
  if (handle == kStdOut && isatty(handle)) {
    return TheTerminal().Display() ? kConsole : kCharacterDevice;
  }
  if (isatty(handle)) return TheTerminal().Present() ? kConsole : kCharacterDevice;
  struct stat st;
  if (fstat(handle, &st) == 0 && S_ISCHR(st.st_mode)) return kCharacterDevice;
  return 0x0002;  // a file on drive C
}

void DirectConsoleOutput(uint8_t byte) {
  host::Terminal& terminal = TheTerminal();
  std::string bytes;
  if (terminal.Display()) {
    terminal.Flush();
    terminal.Forget();
    if (byte == 7 || byte == 8 || byte == 10 || byte == 13) {
      bytes += static_cast<char>(byte);
    } else {
      terminal.AppendGlyph(bytes, byte);
    }
  } else {
    bytes += static_cast<char>(byte);
  }
  host::WriteFallback(STDOUT_FILENO, bytes);
}

Geometry DisplayGeometry() { return {TheTerminal().Columns(), TheTerminal().Rows()}; }

void PutCell(uint8_t row, uint8_t column, uint8_t character, uint8_t) {
  TheTerminal().PutCell(row, column, character);
}

void ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines, uint8_t) {
  TheTerminal().ScrollUp(top, bottom, lines);
}

void SetCursorPosition(uint8_t row, uint8_t column) { TheTerminal().SetCursor(row, column); }
void GetCursorPosition(uint8_t* row, uint8_t* column) { TheTerminal().GetCursor(row, column); }

constexpr uint16_t kUnderline = 0x0607;
uint16_t GetCursorShape() { return kUnderline; }
void SetCursorShape(uint16_t shape) { TheTerminal().ShowCursor(!(shape & kCursorHidden)); }

void FlushKeyboard() { TheTerminal().DiscardTypedKeys(); }
uint16_t WaitKey() { return TheTerminal().ReadKey(); }

bool GetBreakFlag() { return host::breakFlag; }
void SetBreakFlag(bool on) { host::breakFlag = on; }
// Device errors always come back as results here; nothing to take over.
void TakeOverCriticalErrors() {}
void RestoreCriticalErrors() {}
void ReleaseMemory() {}
bool ReclaimMemory() { return true; }

const char* EnvironmentString(uint16_t index) {
  for (uint16_t i = 0; i < index; ++i) {
    if (environ[i] == nullptr) return nullptr;
  }
  return environ[index];
}

Status Execute(const char* program, const uint8_t* tail) {
  host::Interpreter interpreter;
  Status status = host::ResolveInterpreter(program, &interpreter);
  if (!status.ok()) {
    if (interpreter.error == EXDEV) {
      host::NoteInsteadOfFailure("cannot start the command interpreter " + interpreter.path +
                                 ": leads outside the drive's folder");
    } else {
      host::NoteInterpreterFailure(program, interpreter.path, interpreter.error);
    }
    return status;
  }
  std::string path = interpreter.path;
  std::string started = interpreter.Started();
  struct stat st;
  if ((interpreter.fd >= 0 ? fstat(interpreter.fd, &st) : stat(started.c_str(), &st)) != 0) {
    host::NoteInterpreterFailure(program, path, errno);
    return FromErrno(errno, Step::Other);
  }
  // Only a regular file is a program: a FIFO or a device is never opened.
  if (S_ISDIR(st.st_mode)) {
    host::NoteInterpreterFailure(program, path, EISDIR);
    return Refusal(error::kAccessDenied);
  }
  if (!S_ISREG(st.st_mode)) {
    host::NoteInsteadOfFailure("cannot start the command interpreter " + path +
                               ": not a regular file");
    return Refusal(error::kAccessDenied);
  }
  // Lines here outgrow the length byte: the carriage return ends the text.
  const char* text_ = reinterpret_cast<const char*>(tail) + 1;
  std::string text(text_, std::strchr(text_, '\r') - text_);

  char* argv[] = {path.data(), text.data(), nullptr};
  bool linked = host::IsLinkedInterpreter(started, interpreter.fd, st);
  TheTerminal().OriginalMode();
  int ended = 0;
  int error = linked ? host::RunLinkedInterpreter(started, argv, interpreter.fd, &ended)
                     : host::SpawnInterpreter(started, argv, &ended);
  if (error == 0) {
    if (WIFSIGNALED(ended)) {
      host::NoteLasting("the command interpreter " + path + " was ended by signal " +
                        std::to_string(WTERMSIG(ended)) + " (" + strsignal(WTERMSIG(ended)) + ")");
    }
  }
  TheTerminal().ProgramMode();
  if (error != 0) host::NoteInterpreterFailure(program, path, error);
  switch (error) {
    case 0: return kDone;
    case ENOMEM:
    case EAGAIN: return Refusal(error::kInsufficientMemory);
    case ENOENT: return Refusal(error::kFileNotFound);
    case EACCES:
    case EPERM: return Refusal(error::kAccessDenied);
    default: return Refusal(error::kBadFormat);  // not a program
  }
}

Place PlaceOf(const void* returnAddress) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(returnAddress) -
                     reinterpret_cast<uintptr_t>(&__executable_start);
  return {static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(offset)};
}

void FailureReported() { host::failureReported = true; }

void Terminate(uint8_t status) {
  TheTerminal().OriginalMode();
  host::RemoveResultFile();
  host::SayInterpreterErrors();
  host::SayNotes(host::failureReported);
  _exit(status);
}

}  // namespace sys
