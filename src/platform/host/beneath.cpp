#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace host {
namespace {

bool kernelHasOpenat2 = true;

int Openat2(int folder, const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

std::deque<std::string> Parts(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Where the root really is, for links that name a place by an absolute path.
std::string RealPathOf(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string real(PATH_MAX, '\0');
  ssize_t n = readlink(link.c_str(), real.data(), real.size());
  if (n <= 0 || static_cast<size_t>(n) >= real.size()) return "";
  real.resize(n);
  return real;
}

// A name resolved beneath a root one part at a time, every folder opened
// (O_PATH, no link followed) from the one before it and held, and every
// link read and its text walked the same way. Nothing is looked up by name
// twice, so no folder swapped for a link meanwhile can lead outside: the
// way for kernels without openat2, and for links that name a place inside
// by an absolute path (which openat2 refuses).
class Walk {
 public:
  explicit Walk(int root) : root_(root) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    while (!folders_.empty()) Up();
  }

  // Resolves every part but a last one that is no link: afterwards Folder()
  // holds Last() (empty for a folder itself). False with errno.
  bool To(const std::string& path) {
    std::deque<std::string> parts = Parts(path);
    while (!parts.empty()) {
      std::string part = parts.front();
      parts.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        if (folders_.empty()) return Fail(EXDEV);
        Up();
        continue;
      }
      struct stat st;
      if (fstatat(Folder(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && parts.empty()) return Stop(part);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        if (!Follow(part, &parts)) return false;
      } else if (S_ISDIR(st.st_mode)) {
        if (!Into(part)) return false;
      } else if (parts.empty()) {
        return Stop(part);
      } else {
        return Fail(ENOTDIR);
      }
    }
    return Stop("");
  }

  int Folder() const { return folders_.empty() ? root_ : folders_.back(); }
  const std::string& Last() const { return last_; }

 private:
  static bool Fail(int error) {
    errno = error;
    return false;
  }
  bool Stop(const std::string& last) {
    last_ = last;
    return true;
  }
  void Up() {
    close(folders_.back());
    folders_.pop_back();
  }
  bool Into(const std::string& part) {
    int fd = openat(Folder(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    folders_.push_back(fd);
    return true;
  }
  // The link's text goes in front of the parts still to walk.
  bool Follow(const std::string& part, std::deque<std::string>* parts) {
    if (++links_ > kMostLinks) return Fail(ELOOP);
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlinkat(Folder(), part.c_str(), target.data(), target.size());
    if (n < 0) return false;
    target.resize(n);
    if (!target.empty() && target[0] == '/') {
      std::string root = RealPathOf(root_);
      std::string inside = root == "/" ? root : root + "/";
      if (root.empty() || (target != root && target.compare(0, inside.size(), inside) != 0)) {
        return Fail(EXDEV);
      }
      while (!folders_.empty()) Up();
      target.erase(0, root.size());
    }
    std::deque<std::string> more = Parts(target);
    parts->insert(parts->begin(), more.begin(), more.end());
    return true;
  }

  static constexpr int kMostLinks = 40;  // as the kernel allows
  int root_;
  std::vector<int> folders_;  // below root, the innermost last
  std::string last_;
  int links_ = 0;
};

int OpenByWalk(int root, const std::string& path, int flags, mode_t mode) {
  Walk walk(root);
  if (!walk.To(path)) return -1;
  const char* last = walk.Last().empty() ? "." : walk.Last().c_str();
  // A last part made a link since it was looked at is refused, not followed.
  return openat(walk.Folder(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

HostName Parent(const HostName& name) {
  size_t slash = name.beneath.rfind('/');
  return {name.root, slash == std::string::npos ? "." : name.beneath.substr(0, slash)};
}

std::string LastPart(const HostName& name) {
  size_t slash = name.beneath.rfind('/');
  return slash == std::string::npos ? name.beneath : name.beneath.substr(slash + 1);
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

int OpenBeneath(const HostName& name, int flags, mode_t mode) {
  if (kernelHasOpenat2) {
    int fd = Openat2(name.root->fd, name.beneath, flags, mode);
    // EAGAIN: a rename or mount anywhere on the system raced a ".." of the
    // lookup. The walk has no such race, and is as safe.
    if (fd >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EAGAIN)) return fd;
    if (errno == ENOSYS) kernelHasOpenat2 = false;
  }
  return OpenByWalk(name.root->fd, name.beneath, flags, mode);
}

int ReopenLooked(int looked, const HostName& name, int flags) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(("/proc/self/fd/" + std::to_string(looked)).c_str(), flags);
  if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    fd = OpenBeneath(name, flags);
  }
  return fd;
}

int OpenParentBeneath(const HostName& name) {
  return OpenBeneath(Parent(name), O_RDONLY | O_DIRECTORY);
}

int UnlinkBeneath(const HostName& name) {
  std::string last = LastPart(name);
  if (last == ".") {
    errno = EISDIR;
    return -1;
  }
  Descriptor folder{OpenBeneath(Parent(name), O_PATH | O_DIRECTORY)};
  if (folder.fd < 0) return -1;
  struct stat st;
  if (fstatat(folder.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    Descriptor target{OpenBeneath(name, O_PATH)};
    if (target.fd < 0 && errno != ENOENT) return -1;
    if (target.fd >= 0 && (fstat(target.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      errno = EACCES;  // a link to something that is not a file
      return -1;
    }
  } else if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return -1;
  }
  return unlinkat(folder.fd, last.c_str(), 0);
}

}  // namespace host
