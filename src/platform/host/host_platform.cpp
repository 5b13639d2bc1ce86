// The platform functions on Linux: file descriptors serve as handles, errno
// values become DOS error codes and critical errors.
#include "host_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "beneath.h"
#include "dos_names.h"
#include "platform.h"
#include "terminal.h"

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

void RestoreTerminalAndRaise(int signal) {
  Terminal::RestoreFromSignal();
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

// The last file request that failed, while no other has been done since:
// named on standard error when the run ends on a failure report.
std::string failedFile;
bool failureReported = false;

void Failed(const std::string& path, const std::string& reason) {
  failedFile = "korvanus: " + path + ": " + reason + "\n";
}
void Done() { failedFile.clear(); }

std::string PathOf(int fd);

// A refused request on an open file, named for the end of the run.
sys::Status FailedOn(int fd, int error, Step step) {
  // A file that only opened for reading, as DOS falls back to.
  Failed(PathOf(fd), error == EBADF ? "may not be written (open for reading only)"
                                    : std::strerror(error));
  return FromErrno(error, step);
}

// The result file is the run's own: no end leaves it behind (names set by
// the entry point).
std::string resultFile;

// A step that would leave the drive's folder: the name is not there for an
// open, and may not be made or removed.
int Outside(int error, Step step) {
  if (error != EXDEV) return error;
  return step == Step::Open ? ENOENT : EACCES;
}

// Each open file's name, for the commit of its folder.
std::map<int, HostName> openNames;

std::string PathOf(int fd) {
  if (fd == STDIN_FILENO) return "standard input";
  if (fd == STDOUT_FILENO) return "standard output";
  auto name = openNames.find(fd);
  return name == openNames.end() ? "handle " + std::to_string(fd) : name->second.Path();
}

// Quietly: an end that has nothing to remove, or may not, is no failure.
void RemoveResultFile() {
  HostName name;
  if (resultFile.empty() || !ResolveDosName(resultFile.c_str(), &name).ok()) return;
  UnlinkBeneath(name);
}

// Only regular files are files: a FIFO, socket or device under a DOS name is
// looked at (O_PATH) but never opened, and refused as a directory is.
sys::Status OpenHostFileAs(const HostName& name, int flags, sys::Access access,
                           sys::Handle* handle, Step step);

sys::Status OpenHostFile(const char* dosName, int flags, sys::Access access,
                         sys::Handle* handle, Step step) {
  HostName name;
  sys::Status status = ResolveDosName(dosName, &name);
  if (!status.ok()) {
    Failed(dosName, "no such drive or folder");
    return status;
  }
  errno = 0;
  status = OpenHostFileAs(name, flags, access, handle, step);
  if (status.ok()) {
    Done();
  } else {
    Failed(name.Path(), errno == EXDEV   ? "leads outside the drive's folder"
                        : errno != 0     ? std::strerror(errno)
                                         : "not a regular file, or in use");
  }
  return status;
}

sys::Status OpenHostFileAs(const HostName& name, int flags, sys::Access access,
                           sys::Handle* handle, Step step) {
  int found = OpenBeneath(name, O_PATH);
  if (found >= 0) {
    struct stat st;
    bool regular = fstat(found, &st) == 0 && S_ISREG(st.st_mode);
    close(found);
    errno = 0;
    if (!regular) return Refusal(sys::error::kAccessDenied);
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return FromErrno(Outside(errno, step), step);
  }
  bool truncate = flags & O_TRUNC;
  int fd = OpenBeneath(name, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return FromErrno(Outside(errno, step), step);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = 0;
    return Refusal(sys::error::kAccessDenied);
  }
  if (LockedElsewhere(fd, access)) {
    close(fd);
    errno = 0;
    return Refusal(sys::error::kSharingViolation);
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    return FromErrno(error, Step::Write);
  }
  openNames[fd] = name;
  *handle = static_cast<sys::Handle>(fd);
  return sys::kDone;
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
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  if (done < bytes.size() && fd != STDERR_FILENO) WriteFallback(STDERR_FILENO, bytes.substr(done));
}

// Said on standard error once the terminal is given back at the end.
std::string noteAtExit;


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
sys::Status ResolveInterpreter(const char* program, std::string* path) {
  if (IsBareName(program) && FindOnPath(program, path)) return sys::kDone;
  HostName name;
  sys::Status status = ResolveDosName(program, &name);
  if (status.ok()) *path = name.Path();
  return status;
}

bool StartsLikeDosProgram(const std::string& path) {
  char head[2] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool dos = read(fd, head, 2) == 2 && ((head[0] == 'M' && head[1] == 'Z') ||
                                        (head[0] == 'Z' && head[1] == 'M'));
  close(fd);
  size_t dot = path.rfind('.');
  std::string ending = dot == std::string::npos ? "" : path.substr(dot);
  for (char& c : ending) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return dos || ending == ".COM" || ending == ".EXE" || ending == ".BAT";
}

void NoteInterpreterFailure(const char* program, const std::string& path, int error) {
  std::string shown = path.empty() ? program : path;
  std::string why = error == ENOEXEC || StartsLikeDosProgram(shown)
                        ? "it is an MS-DOS program, which cannot run here; set COMSPEC to korvcmd"
                        : std::strerror(error);
  noteAtExit = "korvanus: cannot start the command interpreter " + shown + ": " + why + "\n";
}

}  // namespace

// Every signal whose default ends the process, but the two ignored.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

void SetUpHost(const char* result) {
  resultFile = result;
  signal(SIGINT, SIG_IGN);  // Ctrl+C reaches the program only as a key
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write fault of the step
  for (int s : kEndingSignals) signal(s, RestoreTerminalAndRaise);
  TheTerminal().Open();
}

}  // namespace host

namespace sys {

using host::FromErrno;
using host::Step;
using host::TheTerminal;

Opened Open(const char* name, Access access) {
  int flags = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  Opened opened = {};
  opened.status = host::OpenHostFile(name, flags, access, &opened.handle, Step::Open);
  return opened;
}

Opened Create(const char* name) {
  Opened opened = {};
  opened.status = host::OpenHostFile(name, O_RDWR | O_CREAT | O_TRUNC, Access::ReadWrite,
                                     &opened.handle, Step::Create);
  return opened;
}

Opened CreateNew(const char* name) {
  Opened opened = {};
  opened.status = host::OpenHostFile(name, O_RDWR | O_CREAT | O_EXCL, Access::ReadWrite,
                                     &opened.handle, Step::Create);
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
    if (isatty(STDOUT_FILENO)) {
      moved.status = host::WriteLinesToTerminal(buffer, count, &moved.done);
      return moved;
    }
  }
  const char* bytes = static_cast<const char*>(buffer);
  while (moved.done < count) {
    ssize_t n = write(handle, bytes + moved.done, count - moved.done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) return moved;
    if (n < 0) {
      moved.status = host::FailedOn(handle, errno, Step::Write);
      return moved;
    }
    if (n == 0) return moved;
    moved.done += n;
  }
  host::Done();
  return moved;
}

// The file's data and its folder's entry for it, so that a new file
// survives a power loss as well.
Status Commit(Handle handle) {
  struct stat st;
  if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return kDone;
  if (fsync(handle) != 0) return host::FailedOn(handle, errno, Step::Write);
  auto name = host::openNames.find(handle);
  if (name == host::openNames.end()) return kDone;
  int folder = host::OpenParentBeneath(name->second);
  if (folder < 0) return FromErrno(host::Outside(errno, Step::Write), Step::Write);
  int synced = fsync(folder);
  int error = errno;
  close(folder);
  if (synced != 0 && error != EINVAL) return host::FailedOn(handle, error, Step::Write);
  host::Done();
  return kDone;
}

Status Close(Handle handle) {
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
    host::Failed(hostName.Path(), error == EXDEV ? "leads outside the drive's folder"
                                                 : std::strerror(error));
    return FromErrno(host::Outside(error, Step::Other), Step::Other);
  }
  host::Done();
  return kDone;
}

Status CopyFileTime(Handle from, Handle to) {
  struct stat st;
  if (fstat(from, &st) != 0) return FromErrno(errno, Step::Other);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(to, times) != 0) return FromErrno(errno, Step::Write);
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

Status Execute(const char* program, const char* tail, uint16_t length) {
  std::string path;
  Status status = host::ResolveInterpreter(program, &path);
  if (!status.ok()) {
    host::NoteInterpreterFailure(program, "", ENOENT);
    return status;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    host::NoteInterpreterFailure(program, path, errno);
    return FromErrno(errno, Step::Other);
  }
  if (S_ISDIR(st.st_mode)) {
    host::NoteInterpreterFailure(program, path, EISDIR);
    return Refusal(error::kAccessDenied);
  }
  std::string text(tail, length);

  // posix_spawn shares the memory until the exec instead of copying it, and
  // reports a failed exec as its result.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {path.data(), text.data(), nullptr};
  TheTerminal().OriginalMode();
  pid_t child = 0;
  int error = posix_spawn(&child, path.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error == 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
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
  if (host::failureReported && host::noteAtExit.empty()) host::noteAtExit = host::failedFile;
  if (!host::noteAtExit.empty()) host::WriteFallback(STDERR_FILENO, host::noteAtExit);
  _exit(status);
}

}  // namespace sys
