#include "dos_names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "cp437.h"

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

std::string Capitals(const std::string& cp437) {
  std::string out = cp437;
  for (char& c : out) c = static_cast<char>(CapitalOf(static_cast<uint8_t>(c)));
  return out;
}

// The entry of folder whose name, read in code page 437, equals part (code
// page 437) without regard to case.
bool FindFolded(const std::string& folder, const std::string& part, std::string* found) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string wanted = Capitals(part);
  bool matched = false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    std::string cp437;
    if (!NameFromUtf8(name, &cp437)) cp437 = name;
    if (Capitals(cp437) == wanted) {
      *found = name;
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

bool HasControlCharacter(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

bool SetUpDrives(std::string* malformed) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) drives['C'] = cwd;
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
      *malformed = Escaped(entry);
      return false;
    }
    drives[letter] = entry.substr(2);
  }
  return true;
}

std::vector<std::string> DriveFolders() {
  std::vector<std::string> folders;
  for (const auto& [letter, folder] : drives) {
    if (letter == 'C') {
      folders.insert(folders.begin(), folder);
    } else {
      folders.push_back(folder);
    }
  }
  return folders;
}

sys::Status ResolveDosName(const char* dosName, HostName* hostName) {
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
      // A part not found keeps its own bytes only when the host's name
      // for it would be the same; a new file gets its UTF-8 name.
      std::string actual = part;
      if (!Exists(here + "/" + part)) {
        actual = NameToUtf8(part);
        if (!Exists(here + "/" + actual) && !FindFolded(here, part, &actual) && !last) {
          return Refusal(sys::error::kPathNotFound);
        }
      }
      resolved.push_back(actual);
    }
  }
  // A host path is rooted in its own folder.
  if (folder.empty()) {
    if (resolved.empty()) return Refusal(sys::error::kPathNotFound);
    std::string last = resolved.back();
    resolved.pop_back();
    folder = "/";
    for (size_t i = 0; i < resolved.size(); ++i) folder += (i ? "/" : "") + resolved[i];
    resolved = {last};
  }
  hostName->root = folder;
  hostName->beneath.clear();
  for (const std::string& r : resolved) {
    hostName->beneath += (hostName->beneath.empty() ? "" : "/") + r;
  }
  if (hostName->beneath.empty()) hostName->beneath = ".";
  return sys::kDone;
}

}  // namespace host
