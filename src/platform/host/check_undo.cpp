/*
 * Tells whether QBASIC.EXE is patched and can put the original back from QBASIC.BAK. Check and
 * Undo both start with Locate, which has Read load each file into memory and sort it by length and
 * by the bytes of one field. The resulting Found carries name, bytes and stat data onward, so Undo
 * compares, and Restore writes, the bytes read at the start without opening the backup again. The
 * drive table must be set up beforehand, since Read resolves its names through it.
 */
#include "check_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "beneath.h"
#include "dos_names.h"
#include "patch.h"

namespace host {
namespace {

// In the order Read tests for them. Missing covers every name that could not be resolved or
// opened, whatever the cause.
enum class Kind { Missing, NotAFile, Unpatched, Patched, WrongLength, WrongBytes };

struct Found {
  HostName name;
  Kind kind = Kind::Missing;
  // Empty for Missing and NotAFile; may stop short of the file's end for WrongLength.
  std::string bytes;
  struct stat st = {};
};

// substr throws when the offset lies past the end, so Read compares the length before it asks for
// the field.
std::string FieldOf(const std::string& bytes) {
  return bytes.substr(korvanus::kFieldOffset, korvanus::kUnpatched.size());
}

bool FieldIs(const std::string& bytes, const korvanus::Field& field) {
  return FieldOf(bytes) == std::string(field.begin(), field.end());
}

Found Read(const char* dosName) {
  Found found;
  if (!ResolveDosName(dosName, &found.name).ok()) return found;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; the fstat on the open descriptor
  // then turns it away.
  int fd = OpenBeneath(found.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return found;
  if (fstat(fd, &found.st) != 0 || !S_ISREG(found.st.st_mode)) {
    close(fd);
    found.kind = Kind::NotAFile;
    return found;
  }
  char block[65536];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    found.bytes.append(block, n);
    // One byte too many already proves the length wrong. At exactly the expected length the loop
    // reads once more, to learn whether the file ends there.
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

// QBASIC.EXE and QBASIC.BAK in C:\DOS\ of the drive, or else in its root,
// the folder given.
struct Pair {
  Found exe;
  Found bak;
};

Pair Locate() {
  Pair pair{Read("C:\\DOS\\QBASIC.EXE"), Read("C:\\DOS\\QBASIC.BAK")};
  if (pair.exe.kind == Kind::Missing) {
    Pair here{Read("C:\\QBASIC.EXE"), Read("C:\\QBASIC.BAK")};
    if (here.exe.kind != Kind::Missing) return here;
  }
  return pair;
}

// Past the expected length Read has stopped early, so the size is only a lower bound.
std::string Length(const Found& f) {
  return std::to_string(f.bytes.size()) + (f.bytes.size() > static_cast<size_t>(korvanus::kExpectedLength)
                                               ? " or more" : "");
}

std::string DescribeTarget(const Found& f) {
  switch (f.kind) {
    case Kind::Missing: return "not found";
    case Kind::NotAFile: return "not a regular file";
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
void Say(const char* file, const Found& f, const std::string& what) {
  std::printf("%s (%s): %s\n", file, f.name.Path().c_str(), what.c_str());
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "korvanus: --undo: %s; nothing changed\n", why.c_str());
  return kRefused;
}

// Writes bytes as a new file beside the target and renames it over the
// target: a power loss or a kill leaves the one file or the other, never a
// mix. The folder is synced after the rename.
int Restore(const Found& target, const Found& backup) {
  // Later steps work relative to this descriptor, so the new file and the target share one folder
  // even if its path is renamed meanwhile.
  int folder = OpenParentBeneath(target.name);
  if (folder < 0) return Refuse(std::string("cannot open the folder: ") + std::strerror(errno));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
  // "DOS/QBASIC.EXE" is cut at 4.
  std::string last = target.name.beneath.substr(target.name.beneath.rfind('/') + 1);
  std::string temporary = "." + last + ".undo-" + std::to_string(getpid());
  auto fail = [&](const char* step) {
    // Saved first, as unlinkat and close may overwrite errno.
    int error = errno;
    unlinkat(folder, temporary.c_str(), 0);
    close(folder);
    return Refuse(std::string(step) + ": " + std::strerror(error));
  };
  // O_EXCL makes an existing file or link of that name an error instead of writing into it.
  int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  target.st.st_mode & 07777);
  if (fd < 0) return fail("cannot create the restored file");
  size_t done = 0;
  while (done < backup.bytes.size()) {
    ssize_t n = write(fd, backup.bytes.data() + done, backup.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so the message needs one given.
      if (n == 0) errno = ENOSPC;
      close(fd);
      return fail("cannot write the restored file");
    }
    done += n;
  }
  // The restored file keeps the date and time of the original, which the
  // backup has kept.
  struct timespec times[2] = {backup.st.st_atim, backup.st.st_mtim};
  // The umask may have cut the mode given to openat (0664 under 022 becomes 0644), so it is set
  // again. The times follow the last write, which would change them, and fsync precedes the
  // rename, so the target's name never stands for data not yet on disk.
  if (fchmod(fd, target.st.st_mode & 07777) != 0 || futimens(fd, times) != 0 || fsync(fd) != 0) {
    close(fd);
    return fail("cannot finish the restored file");
  }
  if (close(fd) != 0) return fail("cannot finish the restored file");
  if (renameat(folder, temporary.c_str(), folder, last.c_str()) != 0) {
    return fail("cannot put the restored file in place");
  }
  // EINVAL means the file system cannot sync a folder, and is let pass. The rename is done by now,
  // so Refuse, which says nothing changed, does not fit.
  if (fsync(folder) != 0 && errno != EINVAL) {
    int error = errno;
    close(folder);
    std::fprintf(stderr, "korvanus: --undo: the folder could not be synced: %s\n",
                 std::strerror(error));
    return kRefused;
  }
  close(folder);
  std::printf("QBASIC.EXE (%s): restored from QBASIC.BAK, which is kept\n",
              target.name.Path().c_str());
  return kRestored;
}

}  // namespace

// The status depends on QBASIC.EXE alone; the backup is only described.
int Check() {
  Pair pair = Locate();
  Say("QBASIC.EXE", pair.exe, DescribeTarget(pair.exe));
  Say("QBASIC.BAK", pair.bak, DescribeBackup(pair.bak));
  switch (pair.exe.kind) {
    case Kind::Patched: return kAlreadyPatched;
    case Kind::Unpatched: return kUnpatched;
    default: return kUnexpected;
  }
}

int Undo() {
  Pair pair = Locate();
  const Found& exe = pair.exe;
  const Found& bak = pair.bak;
  if (bak.kind != Kind::Unpatched) {
    return Refuse("QBASIC.BAK is not an unpatched original (" + DescribeBackup(bak) + ")");
  }
  if (exe.kind != Kind::Patched) {
    return Refuse("QBASIC.EXE is not patched (" + DescribeTarget(exe) + ")");
  }
  // The backup with the patch applied must equal the program byte for byte. A patched field alone
  // is not enough: a difference elsewhere would be lost by restoring.
  std::string expected = bak.bytes;
  expected.replace(korvanus::kFieldOffset, korvanus::kPatched.size(),
                   std::string(korvanus::kPatched.begin(), korvanus::kPatched.end()));
  if (exe.bytes != expected) {
    return Refuse("QBASIC.EXE differs from QBASIC.BAK beyond the six patched bytes");
  }
  // Read followed the link, but a rename would replace the link itself and leave the file it leads
  // to patched.
  struct stat link;
  std::string path = exe.name.Path();
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return Refuse("QBASIC.EXE is a symbolic link; restore the file it leads to by hand");
  }
  return Restore(exe, bak);
}

}  // namespace host
