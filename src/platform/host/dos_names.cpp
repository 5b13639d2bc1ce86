#include "dos_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace host {
namespace {

std::map<char, std::string> drives;

using sys::Refusal;

char Upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of folder whose name equals part without regard to case.
bool FindFolded(const std::string& folder, const std::string& part, std::string* found) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool matched = false;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, part.c_str()) == 0) {
      *found = entry->d_name;
      matched = true;
      break;
    }
  }
  closedir(dir);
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

}  // namespace

void SetUpDrives() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) drives['C'] = cwd;
  const char* map = std::getenv("KORVANUS_DRIVES");
  if (map == nullptr) return;
  std::string entries = map;
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = entries.find(';', start);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(start, end - start);
    if (entry.size() > 2 && entry[1] == '=' && Upper(entry[0]) >= 'A' &&
        Upper(entry[0]) <= 'Z' && Upper(entry[0]) != 'C') {
      drives[Upper(entry[0])] = entry.substr(2);
    }
    start = end + 1;
  }
}

sys::Status ResolveDosName(const char* dosName, std::string* path) {
  std::string name = dosName;
  std::string folder;  // a host path, from the host's root, when empty
  if (name.empty() || name[0] != '/') {
    char drive = 'C';
    if (name.size() >= 2 && name[1] == ':') {
      drive = Upper(name[0]);
      name.erase(0, 2);
    }
    auto root = drives.find(drive);
    if (root == drives.end()) return Refusal(sys::error::kPathNotFound);
    // A mapped drive whose folder is gone acts as a drive without its medium.
    if (!IsDirectory(root->second)) {
      return sys::DeviceError(sys::driver::kNotReady);
    }
    folder = root->second;
  }
  std::vector<std::string> parts = SplitParts(name);
  std::vector<std::string> resolved;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return Refusal(sys::error::kPathNotFound);
      resolved.pop_back();
    } else if (HasWildcard(part)) {
      return Refusal(last ? sys::error::kFileNotFound : sys::error::kPathNotFound);
    } else {
      std::string here = folder;
      for (const std::string& r : resolved) here += "/" + r;
      if (here.empty()) here = "/";
      std::string actual = part;
      if (!Exists(here + "/" + part) && !FindFolded(here, part, &actual) && !last) {
        return Refusal(sys::error::kPathNotFound);
      }
      resolved.push_back(actual);
    }
  }
  *path = folder;
  for (const std::string& r : resolved) *path += "/" + r;
  if (path->empty()) *path = "/";
  return sys::kDone;
}

}  // namespace host
