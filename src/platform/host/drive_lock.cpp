#include "drive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "dos_names.h"

namespace host {
namespace {

constexpr long kPollNanoseconds = 20 * 1000 * 1000;

struct Folder {
  std::string path;
  int fd;
  dev_t device;
  ino_t inode;
};

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Every drive folder that can be opened, each once (flock twice on one
// folder would wait for itself), in the order of device and inode, so that
// two runs whose drives overlap never hold one each and wait for the other.
std::vector<Folder> OpenFolders() {
  std::vector<Folder> folders;
  for (const std::string& path : DriveFolders()) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;  // a drive without its medium, or not ours to read
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    bool seen = std::any_of(folders.begin(), folders.end(), [&](const Folder& f) {
      return f.device == st.st_dev && f.inode == st.st_ino;
    });
    if (seen) {
      close(fd);
    } else {
      folders.push_back({path, fd, st.st_dev, st.st_ino});
    }
  }
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  });
  return folders;
}

bool Lock(const Folder& folder, double deadline) {
  bool told = false;
  for (;;) {
    if (flock(folder.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here
    if (Now() >= deadline) return false;
    if (!told) {
      std::fprintf(stderr, "korvanus: waiting for another run on %s\n", folder.path.c_str());
      told = true;
    }
    struct timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool LockDriveFolders(unsigned waitSeconds, std::string* busy) {
  double deadline = Now() + waitSeconds;
  for (const Folder& folder : OpenFolders()) {
    if (!Lock(folder, deadline)) {
      *busy = folder.path;
      return false;
    }
  }
  return true;  // the descriptors stay open: the locks last as long as the run
}

}  // namespace host
