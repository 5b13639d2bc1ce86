#include "host/check_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "beneath.h"
#include "dos_names.h"
#include "services/target.h"
#include "write_all.h"

namespace host {
namespace {

enum class Kind { Missing, NotAFile, Unreadable, Unpatched, Patched, WrongLength, WrongBytes };

struct Found {
  std::string dosName;
  HostName name;
  Kind kind = Kind::Missing;
  std::string error;  // why it cannot be read
  std::string bytes;
  struct stat st = {};
  std::string Where() const;
};

// Where a name that does not resolve (a folder on its way is missing) would
// lie on the host: its drive's folder and the rest of the name as written.
std::string HostGuess(const std::string& dosName) {
  bool lettered = dosName.size() >= 2 && dosName[1] == ':';
  HostName drive;
  if (!ResolveDosName(lettered ? (dosName.substr(0, 2) + "\\").c_str() : "\\", &drive).ok()) {
    return dosName;
  }
  std::string rest = dosName.substr(lettered ? 2 : 0);
  for (char& c : rest) c = c == '\\' ? '/' : c;
  size_t first = rest.find_first_not_of('/');
  return first == std::string::npos ? drive.Path() : JoinPath(drive.Path(), rest.substr(first));
}

std::string Found::Where() const { return Printable(name.root ? name.Path() : HostGuess(dosName)); }

Found& Unreadable(Found& found) {
  found.kind = Kind::Unreadable;
  found.error = std::strerror(errno);
  return found;
}

std::string FieldOf(const std::string& bytes) {
  return bytes.substr(korvanus::kFieldOffset, korvanus::kUnpatched.size());
}

bool FieldIs(const std::string& bytes, const korvanus::Field& field) {
  return FieldOf(bytes) == std::string(field.begin(), field.end());
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looked at before it is opened, as the run does: a FIFO or a device under
// the name is never opened.
Found Read(const std::string& dosName) {
  Found found;
  found.dosName = dosName;
  if (!ResolveDosName(dosName.c_str(), &found.name).ok()) return found;
  Descriptor look{OpenBeneath(found.name, O_PATH)};
  if (look.fd < 0) return errno == ENOENT || errno == EXDEV ? found : Unreadable(found);
  struct stat seen;
  found.kind = Kind::NotAFile;
  if (fstat(look.fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return found;
  // By name where /proc is missing: then only the same file will do.
  int fd = ReopenLooked(look.fd, found.name, O_RDONLY);
  if (fd < 0) return Unreadable(found);
  if (fstat(fd, &found.st) != 0 || !SameInode(found.st, seen)) {
    close(fd);
    return found;  // swapped for something else meanwhile
  }
  char block[65536];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Unreadable(found);
    }
    if (n == 0) break;
    found.bytes.append(block, n);
    if (found.bytes.size() > static_cast<size_t>(korvanus::kExpectedLength)) break;  // enough
  }
  close(fd);
  if (found.bytes.size() != static_cast<size_t>(korvanus::kExpectedLength)) {
    found.kind = Kind::WrongLength;
  } else if (FieldIs(found.bytes, korvanus::kUnpatched)) {
    found.kind = Kind::Unpatched;
  } else if (FieldIs(found.bytes, korvanus::kPatched)) {
    found.kind = Kind::Patched;
  } else {
    found.kind = Kind::WrongBytes;
  }
  return found;
}

// QBASIC.EXE and QBASIC.BAK in the DOS directory given, else in C:\DOS\ of
// the drive or in its root, the folder given; and every place QBASIC.EXE
// was looked for.
struct Pair {
  Found exe;
  Found bak;
  std::vector<std::string> lookedAt;
};

// A directory as typed at the prompt: blanks off, a backslash at the end.
std::string Prefix(std::string directory) {
  size_t first = directory.find_first_not_of(" \t");
  size_t last = directory.find_last_not_of(" \t");
  directory = first == std::string::npos ? "" : directory.substr(first, last - first + 1);
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

Pair Locate(const char* directory) {
  std::vector<std::string> prefixes = {std::string(korvanus::kDefaultPrefix), "C:\\"};
  if (directory != nullptr) prefixes = {Prefix(directory)};
  Pair pair;
  for (const std::string& prefix : prefixes) {
    Pair here{Read(prefix + std::string(korvanus::kTargetFile)),
              Read(prefix + std::string(korvanus::kBackupFile)), {}};
    pair.lookedAt.push_back(here.exe.Where());
    if (&prefix == &prefixes.front() || here.exe.kind != Kind::Missing) {
      pair.exe = here.exe;
      pair.bak = here.bak;
    }
    if (here.exe.kind != Kind::Missing) break;
  }
  return pair;
}

std::string Length(const Found& f) {
  return std::to_string(f.bytes.size()) + (f.bytes.size() > static_cast<size_t>(korvanus::kExpectedLength)
                                               ? " or more" : "");
}

std::string DescribeTarget(const Found& f) {
  switch (f.kind) {
    case Kind::Missing: return "not found";
    case Kind::NotAFile: return "not a regular file";
    case Kind::Unreadable: return "cannot be read: " + f.error;
    case Kind::Unpatched: return "the expected MS-DOS 6.0 file, not patched yet";
    case Kind::Patched: return "already patched";
    case Kind::WrongLength:
      return "not the expected file: " + Length(f) + " bytes, not " +
             std::to_string(korvanus::kExpectedLength);
    case Kind::WrongBytes:
      return "not the expected file: the six bytes at offset " +
             std::to_string(korvanus::kFieldOffset) + " hold neither value";
  }
  return "";
}

std::string DescribeBackup(const Found& f) {
  switch (f.kind) {
    case Kind::Missing: return "absent";
    case Kind::NotAFile: return "something else: not a regular file";
    case Kind::Unreadable: return "cannot be read: " + f.error;
    case Kind::Unpatched: return "an unpatched original";
    case Kind::Patched: return "a patched copy, not the original";
    case Kind::WrongLength:
      if (f.bytes.size() <= 1) return "absent (" + std::to_string(f.bytes.size()) + " bytes)";
      return "something else: " + Length(f) + " bytes";
    case Kind::WrongBytes: return "something else: the six bytes hold neither value";
  }
  return "";
}

// Where it was looked for, and what it is.
void Say(const char* file, const std::string& where, const std::string& what) {
  std::printf("%s (%s): %s\n", file, where.c_str(), what.c_str());
}

std::string Joined(const std::vector<std::string>& places) {
  std::string joined;
  for (const std::string& place : places) joined += (joined.empty() ? "" : ", ") + place;
  return joined;
}

bool BackupPresent(const Found& bak) {
  return bak.kind != Kind::Missing && !(bak.kind == Kind::WrongLength && bak.bytes.size() <= 1);
}

// What a run on the drive would do now, as its stages would meet the files.
std::string Prediction(const Pair& pair) {
  switch (pair.exe.kind) {
    case Kind::Missing:
    case Kind::NotAFile:
    case Kind::Unreadable: return "A run would ask where QBASIC.EXE is.";
    default: break;
  }
  if (pair.bak.kind == Kind::NotAFile || pair.bak.kind == Kind::Unreadable) {
    return "A run would fail at the backup.";
  }
  if (BackupPresent(pair.bak)) {
    return "A run would refuse: QBASIC.BAK is already there; move it away (keep it if it is "
           "the original) before patching.";
  }
  if (pair.bak.kind != Kind::Missing && pair.bak.st.st_nlink > 1) {
    return "A run would fail at the backup: QBASIC.BAK has other names (hard links), and is "
           "not written over.";
  }
  switch (pair.exe.kind) {
    case Kind::Unpatched:
      if (pair.exe.st.st_nlink > 1) {
        return "A run would back it up, then fail at the patch: QBASIC.EXE has other names "
               "(hard links), and is not changed.";
      }
      return "A run would back it up and patch it.";
    case Kind::Patched: return "A run would back it up and find it already patched.";
    default: return "A run would back it up and refuse it.";
  }
}

bool IsLink(const HostName& name) {
  Descriptor folder{OpenParentBeneath(name)};
  std::string last = name.beneath.substr(name.beneath.rfind('/') + 1);
  struct stat st;
  return folder.fd >= 0 && fstatat(folder.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "korvanus: --undo: %s; nothing changed\n", why.c_str());
  return kRefused;
}

// A new file beside the target, made by this run (O_EXCL): a name taken
// already is someone else's and is left alone.
int CreateTemporary(int folder, const std::string& last, mode_t mode, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = "." + last + ".undo" + (attempt ? "-" + std::to_string(attempt) : "");
    int fd = openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The target's extended attributes (its access control lists among them)
// on the restored file; those that only the system sets (security.,
// trusted.) are left to it.
bool CopyAttributes(const Found& target, int to) {
  Descriptor from{OpenBeneath(target.name, O_RDONLY | O_NONBLOCK | O_NOCTTY)};
  if (from.fd < 0) return false;
  ssize_t size = flistxattr(from.fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string names(size, '\0');
  size = flistxattr(from.fd, names.data(), names.size());
  if (size < 0) return false;
  for (size_t at = 0; at < static_cast<size_t>(size); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    std::string_view kind(name);
    if (kind.starts_with("security.") || kind.starts_with("trusted.")) continue;
    ssize_t length = fgetxattr(from.fd, name, nullptr, 0);
    std::string value(length < 0 ? 0 : length, '\0');
    if (length < 0 || fgetxattr(from.fd, name, value.data(), value.size()) != length ||
        fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// The restored file as the target was: its owner and group (a root user
// restoring another user's file must not take it over), its attributes and
// mode, and the date and time of the original, which the backup has kept.
bool Finish(int fd, const Found& target, const Found& backup) {
  struct timespec times[2] = {backup.st.st_atim, backup.st.st_mtim};
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if ((made.st_uid != target.st.st_uid || made.st_gid != target.st.st_gid) &&
      fchown(fd, target.st.st_uid, target.st.st_gid) != 0) {
    return false;
  }
  return CopyAttributes(target, fd) && fchmod(fd, target.st.st_mode & 07777) == 0 &&
         futimens(fd, times) == 0 && fsync(fd) == 0;
}

// Writes bytes as a new file beside the target and renames it over the
// target: a power loss or a kill leaves the one file or the other, never a
// mix. The folder is synced after the rename.
int Restore(const Found& target, const Found& backup) {
  Descriptor folder{OpenParentBeneath(target.name)};
  if (folder.fd < 0) return Refuse(std::string("cannot open the folder: ") + std::strerror(errno));
  std::string last = target.name.beneath.substr(target.name.beneath.rfind('/') + 1);
  std::string temporary;
  int fd = CreateTemporary(folder.fd, last, target.st.st_mode & 0600, &temporary);
  if (fd < 0) return Refuse(std::string("cannot create the restored file: ") + std::strerror(errno));
  auto fail = [&](const char* step) {
    int error = errno;
    unlinkat(folder.fd, temporary.c_str(), 0);
    return Refuse(std::string(step) + ": " + std::strerror(error));
  };
  bool written = WriteAll(fd, backup.bytes.data(), backup.bytes.size()) == backup.bytes.size() &&
                 Finish(fd, target, backup);
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  errno = error;
  if (!written) return fail("cannot write the restored file");
  if (renameat(folder.fd, temporary.c_str(), folder.fd, last.c_str()) != 0) {
    return fail("cannot put the restored file in place");
  }
  bool synced = fsync(folder.fd) == 0 || errno == EINVAL;
  error = errno;
  std::printf("QBASIC.EXE (%s): restored from QBASIC.BAK, which is kept\n"
              "QBASIC.BAK blocks the next patch: move it away before patching again.\n",
              target.Where().c_str());
  if (synced) return kRestored;
  std::fflush(stdout);
  std::fprintf(stderr,
               "korvanus: --undo: restored, but the folder could not be synced: %s (a power "
               "loss now may bring the patched file back)\n",
               std::strerror(error));
  return kRefused;
}

}  // namespace

int Check(const char* directory) {
  Pair pair = Locate(directory);
  std::string where = pair.exe.kind == Kind::Missing ? Joined(pair.lookedAt) : pair.exe.Where();
  Say("QBASIC.EXE", where, DescribeTarget(pair.exe));
  Say("QBASIC.BAK", pair.bak.Where(), DescribeBackup(pair.bak));
  std::printf("%s\n", Prediction(pair).c_str());
  switch (pair.exe.kind) {
    case Kind::Patched: return kAlreadyPatched;
    case Kind::Unpatched: return kUnpatched;
    default: return kUnexpected;
  }
}

int Undo(const char* directory) {
  Pair pair = Locate(directory);
  const Found& exe = pair.exe;
  const Found& bak = pair.bak;
  if (bak.kind != Kind::Unpatched) {
    return Refuse("QBASIC.BAK is not an unpatched original (" + DescribeBackup(bak) + ")");
  }
  if (exe.kind != Kind::Patched) {
    return Refuse("QBASIC.EXE is not patched (" + DescribeTarget(exe) + ")");
  }
  std::string expected = bak.bytes;
  expected.replace(korvanus::kFieldOffset, korvanus::kPatched.size(),
                   std::string(korvanus::kPatched.begin(), korvanus::kPatched.end()));
  if (exe.bytes != expected) {
    return Refuse("QBASIC.EXE differs from QBASIC.BAK beyond the six patched bytes");
  }
  if (IsLink(exe.name)) {
    return Refuse("QBASIC.EXE is a symbolic link; restore the file it leads to by hand");
  }
  return Restore(exe, bak);
}

}  // namespace host
