#include "dos_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cp437.h"

namespace host {
namespace {

// A letter's folder; none when it was not there at the start (a drive
// without its medium).
struct Drive {
  std::string path;
  std::shared_ptr<const Root> root;
};
std::map<char, Drive> drives;

using sys::Refusal;

char Upper(char c) { return static_cast<char>(CapitalOf(static_cast<uint8_t>(c))); }

// A folder's descriptor: readable where it may be read, so that it can be
// listed and locked; else one that only finds names beneath it.
std::shared_ptr<const Root> OpenRoot(const std::string& path, const char* opened = nullptr) {
  if (opened == nullptr) opened = path.c_str();
  int fd = open(opened, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool readable = fd >= 0;
  if (!readable && errno == EACCES) fd = open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const Root>(path, fd, readable);
}

// relative ("" for the folder itself) names something beneath folder, a
// link or not.
bool Exists(int folder, const std::string& relative) {
  struct stat st;
  return fstatat(folder, relative.empty() ? "." : relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string Capitals(const std::string& cp437) {
  std::string out = cp437;
  for (char& c : out) c = static_cast<char>(CapitalOf(static_cast<uint8_t>(c)));
  return out;
}

// Whether found(entry) holds for an entry of the folder open as fd, asked
// of each in turn until it does. Read with getdents64 itself: a DIR stream
// would cost three more calls for each folder looked through.
template <typename Found>
bool AnyEntry(int fd, Found found) {
  alignas(8) char block[32768];
  long n;
  while ((n = syscall(SYS_getdents64, fd, block, sizeof block)) > 0) {
    for (long at = 0; at < n;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(block + at);
      at += entry->d_reclen;
      if (found(*entry)) return true;
    }
  }
  return false;
}

// The entry of folder whose name, read in code page 437, equals part (code
// page 437) without regard to case.
bool FindFolded(int root, const std::string& folder, const std::string& part, std::string* found) {
  int fd = openat(root, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string wanted = Capitals(part);
  // The same two buffers for every entry: a child of korvanus frees
  // nothing, and a folder may hold any number of entries.
  std::string name;
  std::string cp437;
  bool matched = AnyEntry(fd, [&](const struct dirent64& entry) {
    name = entry.d_name;
    if (!NameFromUtf8(name, &cp437)) cp437 = name;
    for (char& c : cp437) c = static_cast<char>(CapitalOf(static_cast<uint8_t>(c)));
    return cp437 == wanted;
  });
  if (matched) *found = name;
  close(fd);
  return matched;
}

std::vector<std::string> SplitParts(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool HasWildcard(const std::string& part) {
  return part.find_first_of("*?") != std::string::npos;
}

bool IsControl(int32_t c) { return (c >= 0 && c < 0x20) || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// C0 and C1 controls and DEL; bytes that are not UTF-8 may name a folder.
bool HasControlCharacter(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    if (IsControl(NextCodePoint(text, &at))) return true;
  }
  return false;
}

// The host's names of parts, one by one beneath root; false when a folder
// on the way is missing.
sys::Status MatchParts(int root, const std::vector<std::string>& parts,
                       std::vector<std::string>* resolved) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == ".") continue;
    if (part == "..") {
      if (resolved->empty()) return Refusal(sys::error::kPathNotFound);
      resolved->pop_back();
    } else if (HasWildcard(part)) {
      return Refusal(last ? sys::error::kFileNotFound : sys::error::kPathNotFound);
    } else {
      std::string here;
      for (const std::string& r : *resolved) here = here.empty() ? r : here + "/" + r;
      // A part not found keeps its own bytes only when the host's name
      // for it would be the same; a new file gets its UTF-8 name.
      std::string actual = part;
      if (!Exists(root, JoinPath(here, part))) {
        actual = NameToUtf8(part);
        if ((actual == part || !Exists(root, JoinPath(here, actual))) &&
            !FindFolded(root, here, part, &actual) &&
            !last) {
          return Refusal(sys::error::kPathNotFound);
        }
      }
      resolved->push_back(actual);
    }
  }
  return sys::kDone;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) joined = JoinPath(joined, parts[i]);
  return joined;
}

}  // namespace

Root::Root(std::string folder, int descriptor, bool canRead)
    : path(std::move(folder)), fd(descriptor), readable(canRead) {}

Root::~Root() { close(fd); }

std::string HostName::Path() const { return beneath == "." ? root->path : JoinPath(root->path, beneath); }

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

namespace {

// The name under which folder holds the folder found as st; where st is
// another file system's (a mount point), or no entry's number matches it
// (some file systems' listings give other numbers), every entry is looked
// at.
bool NameIn(int folder, const struct stat& st, bool everyEntry, std::string* name) {
  return AnyEntry(folder, [&](const struct dirent64& entry) {
    const char* found = entry.d_name;
    if (std::strcmp(found, ".") == 0 || std::strcmp(found, "..") == 0) return false;
    if (!everyEntry && entry.d_ino != st.st_ino) return false;
    struct stat seen;
    if (fstatat(folder, found, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_dev != st.st_dev ||
        seen.st_ino != st.st_ino) {
      return false;
    }
    *name = found;
    return true;
  });
}

// The current directory's name walked up to the root, a folder at a time,
// as the C library does past the kernel's page, but for the listings,
// which the library takes from its heap.
std::string WalkedUp() {
  std::vector<std::string> names;
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  bool found = here >= 0 && fstat(here, &st) == 0;
  while (found) {
    int up = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(here);
    here = up;
    struct stat upper;
    if (up < 0 || fstat(up, &upper) != 0) {
      found = false;
    } else if (upper.st_dev == st.st_dev && upper.st_ino == st.st_ino) {
      break;  // the root
    } else {
      std::string name;
      found = NameIn(up, st, upper.st_dev != st.st_dev, &name) ||
              (lseek(up, 0, SEEK_SET) == 0 && NameIn(up, st, true, &name));
      names.push_back(name);
      st = upper;
    }
  }
  if (here >= 0) close(here);
  if (!found) return ".";
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + *name;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string CurrentFolder() {
  // The kernel's name, where it takes no more than a page; the C library's
  // getcwd would walk up past that on its own heap.
  std::string here(PATH_MAX, '\0');
  long length = syscall(SYS_getcwd, here.data(), here.size());
  if (length > 0 && here[0] == '/') return here.c_str();
  return length < 0 && errno == ENAMETOOLONG ? WalkedUp() : ".";
}

bool SetUpDrives(std::string* malformed) {
  // Drive C: is the current directory, however long its name.
  std::string here = CurrentFolder();
  drives['C'] = {here, OpenRoot(here, ".")};
  const char* map = std::getenv("KORVANUS_DRIVES");
  if (map == nullptr) return true;
  std::string entries = map;
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = entries.find(';', start);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    char letter = entry.size() > 2 && entry[1] == '=' ? Upper(entry[0]) : 0;
    if (letter < 'A' || letter > 'Z' || letter == 'C' || drives.count(letter) ||
        HasControlCharacter(entry)) {
      *malformed = Printable(entry);
      return false;
    }
    std::string folder = entry.substr(2);
    drives[letter] = {folder, OpenRoot(folder)};
  }
  return true;
}

std::vector<std::shared_ptr<const Root>> DriveFolders() {
  std::vector<std::shared_ptr<const Root>> folders;
  for (const auto& [letter, drive] : drives) {
    if (drive.root == nullptr) continue;
    if (letter == 'C') {
      folders.insert(folders.begin(), drive.root);
    } else {
      folders.push_back(drive.root);
    }
  }
  return folders;
}

sys::Status ResolveDosName(const char* dosName, HostName* hostName) {
  std::string name = dosName;
  std::vector<std::string> resolved;
  if (name.empty() || name[0] != '/') {
    char drive = 'C';
    if (name.size() >= 2 && name[1] == ':') {
      drive = Upper(name[0]);
      name.erase(0, 2);
    }
    auto found = drives.find(drive);
    if (found == drives.end()) return Refusal(sys::error::kPathNotFound);
    // A mapped drive whose folder is gone acts as a drive without its medium.
    if (found->second.root == nullptr) return sys::DeviceError(sys::driver::kNotReady);
    sys::Status status = MatchParts(found->second.root->fd, SplitParts(name), &resolved);
    if (!status.ok()) return status;
    hostName->root = found->second.root;
    hostName->beneath = resolved.empty() ? "." : Joined(resolved, resolved.size());
    return sys::kDone;
  }
  // A host path is rooted in its own folder.
  std::shared_ptr<const Root> top = OpenRoot("/");
  if (top == nullptr) return Refusal(sys::error::kPathNotFound);
  sys::Status status = MatchParts(top->fd, SplitParts(name), &resolved);
  if (!status.ok()) return status;
  if (resolved.empty()) return Refusal(sys::error::kPathNotFound);
  std::string folder = Joined(resolved, resolved.size() - 1);
  hostName->root = folder.empty() ? top : OpenRoot("/" + folder);
  if (hostName->root == nullptr) return Refusal(sys::error::kPathNotFound);
  hostName->beneath = resolved.back();
  return sys::kDone;
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    size_t from = at;
    int32_t c = NextCodePoint(text, &at);
    if (c >= 0 && !IsControl(c)) {
      shown.append(text, from, at - from);
      continue;
    }
    for (size_t i = from; i < at; ++i) {
      unsigned char byte = static_cast<unsigned char>(text[i]);
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  return shown;
}

}  // namespace host
