#include "drive_lock.h"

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

#include "dos_names.h"

namespace host {
namespace {

constexpr long kPollNanoseconds = 20 * 1000 * 1000;

struct Folder {
  std::shared_ptr<const Root> root;
  dev_t device;
  ino_t inode;
};

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Every drive folder, each once (flock twice on one folder would wait for
// itself), in the order of device and inode, so that two runs whose drives
// overlap never hold one each and wait for the other.
std::vector<Folder> Folders() {
  std::vector<Folder> folders;
  for (const std::shared_ptr<const Root>& root : DriveFolders()) {
    struct stat st;
    if (fstat(root->fd, &st) != 0) continue;
    bool seen = std::any_of(folders.begin(), folders.end(), [&](const Folder& f) {
      return f.device == st.st_dev && f.inode == st.st_ino;
    });
    if (!seen) folders.push_back({root, st.st_dev, st.st_ino});
  }
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  });
  return folders;
}

LockResult Lock(const Folder& folder, double deadline, std::string* why) {
  // flock needs a descriptor open for reading or writing; a folder may be
  // opened only for reading.
  if (!folder.root->readable) {
    *why = "cannot be locked against another run: it may not be read";
    return LockResult::kRefused;
  }
  bool told = false;
  for (;;) {
    if (flock(folder.root->fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == ENOLCK || errno == EOPNOTSUPP) {
      *why = "has no locks (" + std::string(std::strerror(errno)) +
             "): another run on it at the same time is not kept out";
      return LockResult::kNoLocks;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *why = "cannot be locked against another run: " + std::string(std::strerror(errno));
      return LockResult::kRefused;
    }
    if (Now() >= deadline) return LockResult::kBusy;
    if (!told) {
      std::fprintf(stderr, "korvanus: waiting for another run on %s\n",
                   Printable(folder.root->path).c_str());
      told = true;
    }
    struct timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

LockResult LockDriveFolders(unsigned waitSeconds, std::string* folder, std::string* why) {
  double deadline = Now() + waitSeconds;
  for (const Folder& each : Folders()) {
    LockResult result = Lock(each, deadline, why);
    if (result == LockResult::kNoLocks) {
      std::fprintf(stderr, "korvanus: %s %s\n", Printable(each.root->path).c_str(), why->c_str());
      continue;
    }
    if (result != LockResult::kLocked) {
      *folder = Printable(each.root->path);
      return result;
    }
  }
  return LockResult::kLocked;  // the descriptors stay open: the locks last as long as the run
}

}  // namespace host
