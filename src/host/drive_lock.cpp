#include "host/drive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "beneath.h"
#include "dos_names.h"
#include "host_platform.h"
#include "notes.h"

namespace host {
namespace {

constexpr long kPollNanoseconds = 20 * 1000 * 1000;

struct Folder {
  std::shared_ptr<const Root> root;
  dev_t device;
  ino_t inode;
};

// Every folder this run has locked, kept open: the locks last as long as
// the run. A folder is locked once, however it was reached (flock twice on
// one folder through two descriptors would wait for itself).
std::vector<Folder> held;
// Folders that could not be had, with why: asked again (a write-only open
// after a read-write one), they are refused at once, not waited for again.
std::vector<std::pair<Folder, std::string>> refused;
unsigned waitSeconds = 0;

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

bool Holds(const Folder& folder) {
  return std::any_of(held.begin(), held.end(), [&](const Folder& f) {
    return f.device == folder.device && f.inode == folder.inode;
  });
}

bool Identify(std::shared_ptr<const Root> root, Folder* folder) {
  struct stat st;
  if (fstat(root->fd, &st) != 0) return false;
  *folder = {std::move(root), st.st_dev, st.st_ino};
  return true;
}

// Every drive folder, each once, in the order of device and inode, so that
// two runs whose drives overlap never hold one each and wait for the other.
std::vector<Folder> DriveFoldersInOrder() {
  std::vector<Folder> folders;
  for (const std::shared_ptr<const Root>& root : DriveFolders()) {
    Folder folder;
    bool seen = Identify(root, &folder) &&
                std::any_of(folders.begin(), folders.end(), [&](const Folder& f) {
                  return f.device == folder.device && f.inode == folder.inode;
                });
    if (folder.root != nullptr && !seen) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  });
  return folders;
}

// tell: whether standard error may say that the run waits (not while the
// terminal is the display).
LockResult Lock(const Folder& folder, double deadline, bool tell, std::string* why) {
  if (Holds(folder)) return LockResult::kLocked;
  // flock needs a descriptor open for reading or writing; a folder may be
  // opened only for reading.
  if (!folder.root->readable) {
    *why = "cannot be locked against another run: it may not be read";
    return LockResult::kRefused;
  }
  bool told = false;
  for (;;) {
    if (flock(folder.root->fd, LOCK_EX | LOCK_NB) == 0) {
      held.push_back(folder);
      return LockResult::kLocked;
    }
    if (errno == ENOLCK || errno == EOPNOTSUPP) {
      *why = "has no locks (" + std::string(std::strerror(errno)) +
             "): another run on it at the same time is not kept out";
      held.push_back(folder);  // said once
      return LockResult::kNoLocks;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *why = "cannot be locked against another run: " + std::string(std::strerror(errno));
      return LockResult::kRefused;
    }
    if (Now() >= deadline) {
      *why = "is still used by another run";
      return LockResult::kBusy;
    }
    if (tell && !told) {
      std::fprintf(stderr, "korvanus: waiting for another run on %s\n",
                   Printable(folder.root->path).c_str());
      told = true;
    }
    struct timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

// A file about to be opened for writing: its folder is locked as the
// drives are, so that a run that reaches the same folder another way (a
// host path at the prompt, a drive inside another) waits as well. A folder
// that could not be had is refused for reading too: the run must not go on
// there (to its COPY) as if it had it.
bool LockFolderOf(const HostName& name, bool writing, std::string* why) {
  if (!writing && refused.empty()) return true;
  size_t slash = name.beneath.rfind('/');
  std::string path = slash == std::string::npos ? name.root->path
                                                : JoinPath(name.root->path, name.beneath.substr(0, slash));
  int fd = OpenParentBeneath(name);
  if (fd < 0) return true;  // the open itself fails, and says why
  Folder folder;
  if (!Identify(std::make_shared<const Root>(path, fd, true), &folder)) return true;
  for (const auto& [before, reason] : refused) {
    if (before.device == folder.device && before.inode == folder.inode) {
      *why = reason;
      return false;
    }
  }
  if (!writing) return true;
  LockResult result = Lock(folder, Now() + waitSeconds, false, why);
  if (result == LockResult::kNoLocks) NoteLasting(path + " " + *why);
  if (result == LockResult::kLocked || result == LockResult::kNoLocks) return true;
  *why = "its folder " + *why;
  // Said at the end: the open's later tries may fail for other reasons.
  NoteLasting(name.Path() + ": not opened for writing: " + *why);
  refused.push_back({folder, *why});
  return false;
}

}  // namespace

LockResult LockDriveFolders(unsigned wait, std::string* folder, std::string* why) {
  waitSeconds = wait;
  double deadline = Now() + wait;
  for (const Folder& each : DriveFoldersInOrder()) {
    LockResult result = Lock(each, deadline, true, why);
    if (result == LockResult::kNoLocks) {
      std::fprintf(stderr, "korvanus: %s %s\n", Printable(each.root->path).c_str(), why->c_str());
      continue;
    }
    if (result != LockResult::kLocked) {
      *folder = Printable(each.root->path);
      return result;
    }
  }
  GuardWrites(LockFolderOf);
  return LockResult::kLocked;
}

}  // namespace host
