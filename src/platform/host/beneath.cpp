#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace host {
namespace {

// Closes its descriptor on every way out, keeping errno.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
  }
};

bool kernelHasOpenat2 = true;

int Openat2(int folder, const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string text = real;
  std::free(real);
  return text;
}

// Where name really lies, every link resolved, relative to the real root;
// false when that is outside. openat2 refuses a link named by an absolute
// path even when it stays inside: this finds where such a link leads.
bool RealBeneath(const HostName& name, std::string* relative) {
  std::string root = RealPath(name.root);
  if (root.empty()) return false;
  std::string full = name.Path();
  std::string real = RealPath(full);
  if (real.empty()) {
    if (errno != ENOENT) return false;
    // A file yet to be made: its folder real, its name no dangling link.
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) return false;
    size_t slash = full.rfind('/');
    std::string folder = RealPath(full.substr(0, slash));
    if (folder.empty()) return false;
    real = folder + full.substr(slash);
  }
  if (real == root) {
    *relative = ".";
    return true;
  }
  std::string inside = root == "/" ? root : root + "/";
  if (real.compare(0, inside.size(), inside) != 0) return false;
  *relative = real.substr(inside.size());
  return true;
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

int OpenBeneath(const HostName& name, int flags, mode_t mode) {
  Descriptor root{open(name.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return -1;
  if (kernelHasOpenat2) {
    int fd = Openat2(root.fd, name.beneath, flags, mode);
    if (fd >= 0 || (errno != EXDEV && errno != ENOSYS)) return fd;
    if (errno == ENOSYS) kernelHasOpenat2 = false;
  }
  std::string relative;
  if (!RealBeneath(name, &relative)) {
    errno = EXDEV;
    return -1;
  }
  if (kernelHasOpenat2) return Openat2(root.fd, relative, flags, mode);
  // Before Linux 5.6: the real path, whose last part must be no link.
  return openat(root.fd, relative.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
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
