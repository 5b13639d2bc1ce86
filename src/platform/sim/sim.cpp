/*
 * Implements the simulated machine and, in namespace sys, the platform functions that act on it.
 * RunPiece installs a machine and runs a piece of the program; the platform functions then reach
 * that machine through Current(), so Install has to come before them. A typical file request
 * resolves the DOS name, gives Inject the chance to fail it and only then looks at or changes the
 * virtual files and handles. Broken platform rules are collected in violations for the test to
 * read. Terminate and a WaitKey without keys leave the program by throwing.
 */
#include "sim.h"

#include <algorithm>
#include <cstring>


namespace sim {
namespace {

// Null until Install. The machine belongs to the caller and must outlive its use here.
Machine* current = nullptr;

// Changes only the ASCII letters; other bytes stay as they are. The maps of files and directories
// hold names in this form, so a lookup has to go through it.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  }
  return text;
}

// On failure name and parent are empty; Open and Create then hand Inject the name as it was given.
struct Resolved {
  sys::Status status;
  std::string name;    // canonical: "C:\DOS\QBASIC.EXE"
  std::string parent;  // canonical directory: "C:\DOS" or "C:\"
};

bool HasWildcardOrForbidden(const std::string& part) {
  return part.find_first_of("*?\"<>|+,;=[]") != std::string::npos;
}

// Resolves a DOS name as MS-DOS does: the current drive is C:, the current
// directory its root; "/" separates like "\".
Resolved Resolve(const Machine& m, std::string_view dosName) {
  // For example "dos/qbasic.exe" becomes "DOS\QBASIC.EXE", splits into DOS and QBASIC.EXE, and
  // ends as name "C:\DOS\QBASIC.EXE" with parent "C:\DOS".
  std::string name = Upper(std::string(dosName));
  std::replace(name.begin(), name.end(), '/', '\\');
  char drive = 'C';
  if (name.size() >= 2 && name[1] == ':') {
    drive = name[0];
    name.erase(0, 2);
  }
  std::string root = std::string(1, drive) + ":\\";
  // A drive exists when its root is among the directories. This test precedes the one for
  // readiness, so a drive that is not ready must have its root entered too, as SetDriveNotReady
  // does.
  if (!m.directories.count(root)) return {sys::Refusal(sys::error::kPathNotFound), "", ""};
  if (m.notReady.count(drive)) return {sys::DeviceError(sys::driver::kNotReady), "", ""};
  // The drive prefix is already gone, so the limit of 127 counts only the characters after "C:".
  if (name.size() > 127) return {sys::Refusal(sys::error::kPathNotFound), "", ""};

  std::vector<std::string> parts;
  size_t start = 0;
  // The "<=" lets a trailing separator yield an empty last part: "DOS\" gives "DOS" and "", and
  // the empty part is refused below as a file not found.
  while (start <= name.size()) {
    size_t end = name.find('\\', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  // A leading separator leaves an empty first part. Dropping it makes "\X" and "X" the same, since
  // the current directory is the root.
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  std::vector<std::string> path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == ".") continue;
    if (part == "..") {
      // Going above the root is an error, not a stay at the root.
      if (path.empty()) return {sys::Refusal(sys::error::kPathNotFound), "", ""};
      path.pop_back();
      continue;
    }
    if (part.empty() || HasWildcardOrForbidden(part)) {
      // A bad last part means the file is not found; a bad part before it means the path is not
      // found.
      return {sys::Refusal(last ? sys::error::kFileNotFound : sys::error::kPathNotFound), "", ""};
    }
    path.push_back(part);
  }
  // Reached by an empty name and by names that come back to the root, such as "\" or "DOS\..":
  // they leave no file name.
  if (path.empty()) return {sys::Refusal(sys::error::kPathNotFound), "", ""};
  std::string parent = root;
  // Checks the directories leading to the last part, one level at a time. Whether the last part
  // itself exists, as a file or a directory, is left to the caller.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    parent += (parent.back() == '\\' ? "" : "\\") + path[i];
    if (!m.directories.count(parent)) return {sys::Refusal(sys::error::kPathNotFound), "", ""};
  }
  std::string full = parent + (parent.back() == '\\' ? "" : "\\") + path.back();
  return {sys::kDone, full, parent};
}

void Violation(const std::string& what) { current->violations.push_back(what); }

// A command run by Execute goes through these same functions but without the program's handler, so
// steps taken in the child are exempt.
void CheckOwnStep(const char* what) {
  if (!current->inChild && !current->ownCriticalHandler) {
    Violation(std::string(what) + " without the program's critical-error handling");
  }
}

// Gives the lowest free handle from 5 up, so the number of a closed handle is soon used again.
sys::Handle NewHandle(const Machine& m) {
  sys::Handle handle = 5;
  while (m.handles.count(handle)) ++handle;
  return handle;
}

// A request on a handle: breaks the rules unless the handle is open.
bool CheckOpen(const Machine& m, sys::Handle handle, const char* what) {
  if (m.handles.count(handle)) return true;
  current->violations.push_back(std::string(what) + " on handle " + std::to_string(handle) +
                                ", which is not open");
  return false;
}

// A create of a file that is open breaks the rules of the sharing modes.
void CheckNotOpen(const Machine& m, const std::string& name) {
  // Records one violation for each handle open on the name; the create itself still goes ahead.
  for (const auto& [handle, file] : m.handles) {
    if (file.name == name) current->violations.push_back("create of " + name + ", which is open");
  }
}

// An empty string for a handle that is not open, so that Inject can be asked before CheckOpen
// reports the handle.
std::string HandleName(sys::Handle handle) {
  auto it = current->handles.find(handle);
  return it == current->handles.end() ? std::string() : it->second.name;
}

}  // namespace

// DOS reports the length as 32 unsigned bits; a longer one is reported as
// the longest there is, never wrapped.
int32_t FileLength32(const VirtualFile& file) {
  // A length of 5,000,000,000 is held at 0xFFFFFFFF, which this signed type carries as -1. Callers
  // must cast the result back to uint32_t before doing arithmetic, as Seek does.
  int64_t length = file.sparseLength >= 0 ? file.sparseLength
                                          : static_cast<int64_t>(file.bytes.size());
  if (length > 0xFFFFFFFFll) length = 0xFFFFFFFFll;
  return static_cast<int32_t>(static_cast<uint32_t>(length));
}

// The screen starts as blank cells in attribute 0x07. The root and C:\COMMAND.COM exist from the
// start, so the COMSPEC of the default environment names a file that is there.
Machine::Machine(int columns, int rows)
    : columns(columns), rows(rows), screen(columns * rows) {
  directories.insert("C:\\");
  AddFile("C:\\COMMAND.COM", "MZ");
}

void Machine::AddDirectory(const std::string& name) {
  // Trailing separators go, but the three characters of a root such as "C:\" stay.
  std::string canonical = Upper(name);
  while (canonical.size() > 3 && canonical.back() == '\\') canonical.pop_back();
  // AddFile passes a bare "C:" for a file in the root, as it cuts the name before its last
  // separator.
  if (canonical.size() == 2) canonical += "\\";
  directories.insert(canonical.substr(0, 2) + "\\");
  // Enters every ancestor as well, because Resolve looks up each level: "C:\A\B" adds "C:\A" when
  // at is 4 and "C:\A\B" when at is 6.
  for (size_t at = 3; at <= canonical.size(); ++at) {
    if (at == canonical.size() || canonical[at] == '\\') {
      directories.insert(canonical.substr(0, at));
    }
  }
}

// Needs a full name with drive and backslashes. It replaces a file of the same name, and the new
// one starts with stamp 0.
void Machine::AddFile(const std::string& name, std::string bytes, bool readOnly) {
  std::string canonical = Upper(name);
  AddDirectory(canonical.substr(0, canonical.rfind('\\')));
  files[canonical] = {std::move(bytes), readOnly};
}

// The name is only put in upper case, not resolved, so it has to be a full one such as
// "C:\DOS\X.TXT".
bool Machine::HasFile(const std::string& name) const {
  return files.count(Upper(name)) != 0;
}

// A missing file and an empty one both give an empty string; HasFile tells them apart.
std::string Machine::FileBytes(const std::string& name) const {
  auto it = files.find(Upper(name));
  return it == files.end() ? std::string() : it->second.bytes;
}

// The drive must be an upper-case letter, as Resolve compares it with the name in upper case.
void Machine::SetDriveNotReady(char drive) {
  AddDirectory(std::string(1, drive) + ":\\");
  notReady.insert(drive);
}

// Rows and columns count from 1 here, while the cells and the cursor count from 0: with 80
// columns, At(2, 1) is screen[80].
Cell Machine::At(int row, int column) const {
  return screen[(row - 1) * columns + (column - 1)];
}

std::string Machine::Row(int row) const {
  std::string text;
  for (int c = 1; c <= columns; ++c) text += static_cast<char>(At(row, c).character);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Machine::ScreenText() const {
  std::string text;
  for (int r = 1; r <= rows; ++r) text += Row(r) + "\n";
  return text;
}

// Gives the status a request must fail with, or nothing when it is to go ahead. Requests made
// inside a child command are neither counted nor failed.
std::optional<sys::Status> Machine::Inject(Op op, const std::string& name,
                                           int* acceptedBytes) {
  if (inChild) return std::nullopt;
  ++operations;
  Fault* firing = nullptr;
  for (Fault& fault : faults) {
    if (!fault.ops.count(op) || Upper(name).find(Upper(fault.name)) == std::string::npos) continue;
    // Every matching fault counts the request, even when one earlier in the list already fires, so
    // the counts of several faults do not depend on each other. The first that fires decides the
    // result.
    ++fault.seen;
    // With at = 2, the second match alone fires; when persistent, the third and later ones do too.
    bool fires = fault.seen == fault.at || (fault.persistent && fault.seen > fault.at);
    if (fires && firing == nullptr) firing = &fault;
  }
  if (firing == nullptr) return std::nullopt;
  if (firing->fired++ == 0) firing->firedOn = name;
  // A short write is not a failure: the count goes out through acceptedBytes and the caller
  // carries on with fewer bytes.
  if (firing->acceptedBytes >= 0 && acceptedBytes) {
    *acceptedBytes = firing->acceptedBytes;
    return std::nullopt;
  }
  // Leaves a flag for Execute, which clears it and reports success without running the
  // interpreter.
  if (firing->skipChild) {
    skipChild = true;
    return std::nullopt;
  }
  return firing->status;
}

// Rows count from 0 and bottom is included. Working from the top down matters, since each row is
// copied from one below that has not been overwritten yet. With lines = 0 the whole window is
// cleared.
void Machine::ScrollRows(int top, int bottom, int lines) {
  for (int r = top; r <= bottom; ++r) {
    for (int c = 0; c < columns; ++c) {
      int from = r + lines;
      screen[r * columns + c] =
          (lines == 0 || from > bottom) ? Cell{} : screen[from * columns + c];
    }
  }
}

// What the system's console driver does with a byte: teletype output.
void Machine::ConsoleDriver(uint8_t byte) {
  // Keeps the raw byte, control codes included, before it acts on the screen.
  consoleBytes += static_cast<char>(byte);
  // Moves down without touching the column; on the last row the whole screen scrolls and the
  // cursor row stays.
  auto lineFeed = [this] {
    if (cursorRow == rows - 1) {
      ScrollRows(0, rows - 1, 1);
    } else {
      ++cursorRow;
    }
  };
  switch (byte) {
    case 7: ++bells; return;
    // Backspace only moves the cursor: the character stays, and column 0 is the limit.
    case 8: if (cursorColumn > 0) --cursorColumn; return;
    case 10: lineFeed(); return;
    case 13: cursorColumn = 0; return;
  }
  // Only the character changes; the cell keeps the attribute it had.
  screen[cursorRow * columns + cursorColumn].character = byte;
  // Wraps as soon as the last column is filled, so cursorColumn stays a valid index. Filling the
  // bottom right cell therefore scrolls the screen at once.
  if (++cursorColumn == columns) {
    cursorColumn = 0;
    lineFeed();
  }
}

void Install(Machine& machine) { current = &machine; }
Machine& Current() { return *current; }

// Only Exited is caught here; Hung passes on to the test. The machine stays installed afterwards,
// so a test can go on calling platform functions on it.
std::optional<int> RunPiece(Machine& machine, const std::function<void()>& piece) {
  Install(machine);
  try {
    piece();
  } catch (const Exited& exited) {
    // Files still open at an exit are no violation here; Terminate has put their number in
    // openFilesAtExit.
    return exited.status;
  }
  // The program's table of open files outlives the piece: a piece that
  // returns leaves none open, or the next one would meet them.
  if (!machine.handles.empty()) machine.violations.push_back("a piece returned with files open");
  return std::nullopt;
}

// Adds to the keys already waiting. Char goes through uint8_t, so a byte above 127 does not turn
// into a key with high bits set.
void Type(Machine& machine, std::string_view text) {
  for (char c : text) machine.typed.push_back(Char(c));
}

}  // namespace sim

// The platform functions, on the installed machine.
// The bounds of the core's between-commands buffers, from the linker; weak,
// as a program without any has none.
extern "C" {
[[gnu::weak]] extern char __start_between_commands[];
[[gnu::weak]] extern char __stop_between_commands[];
}

namespace sys {

using sim::Current;
using sim::Op;

Opened Open(const char* name, Access access) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("open");
  sim::Resolved r = sim::Resolve(m, name);
  // Asked before the result of Resolve is used, so a fault can also hit a name that does not
  // resolve.
  if (auto fault = m.Inject(Op::Open, r.name.empty() ? name : r.name)) return {*fault, 0};
  if (!r.status.ok()) return {r.status, 0};
  if (m.directories.count(r.name)) return {Refusal(error::kAccessDenied), 0};
  auto file = m.files.find(r.name);
  if (file == m.files.end()) return {Refusal(error::kFileNotFound), 0};
  // A read-only file refuses both Write and ReadWrite access.
  if (access != Access::Read && file->second.readOnly) {
    return {Refusal(error::kAccessDenied), 0};
  }
  Handle handle = sim::NewHandle(m);
  m.handles[handle] = {r.name, access, 0};
  return {kDone, handle};
}

Opened Create(const char* name) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("create");
  sim::Resolved r = sim::Resolve(m, name);
  // Comes before any change, so a create that is made to fail leaves the old file whole.
  if (auto fault = m.Inject(Op::Create, r.name.empty() ? name : r.name)) return {*fault, 0};
  if (!r.status.ok()) return {r.status, 0};
  if (m.directories.count(r.name)) return {Refusal(error::kAccessDenied), 0};
  sim::CheckNotOpen(m, r.name);
  auto file = m.files.find(r.name);
  if (file != m.files.end() && file->second.readOnly) {
    return {Refusal(error::kAccessDenied), 0};
  }
  // A fresh entry empties an existing file and drops its sparse length; the clock then ticks to
  // give it a new stamp.
  m.files[r.name] = {};
  m.files[r.name].stamp = ++m.clock;
  Handle handle = sim::NewHandle(m);
  m.handles[handle] = {r.name, Access::ReadWrite, 0};
  return {kDone, handle};
}

Opened CreateNew(const char* name) {
  sim::Machine& m = Current();
  sim::Resolved r = sim::Resolve(m, name);
  // An existing name is answered here with its own call to Inject; otherwise Create makes that
  // call. Either way the request is counted once. A name that does not resolve also goes to
  // Create, which reports why.
  if (r.status.ok() && (m.files.count(r.name) || m.directories.count(r.name))) {
    sim::CheckOwnStep("create");
    if (auto fault = m.Inject(Op::Create, r.name)) return {*fault, 0};
    return {Refusal(error::kFileExists), 0};
  }
  return Create(name);
}

Status Seek(Handle handle, SeekFrom from, int32_t offset, int32_t* position) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("seek");
  if (auto fault = m.Inject(Op::Seek, sim::HandleName(handle))) return *fault;
  if (!sim::CheckOpen(m, handle, "seek")) return Refusal(error::kInvalidHandle);
  auto it = m.handles.find(handle);
  // Positions and lengths are unsigned 32-bit values kept in signed ones. Without the casts, a
  // position of 3 GB would count as negative.
  int64_t base = from == SeekFrom::Start     ? 0
                 : from == SeekFrom::Current ? static_cast<uint32_t>(it->second.position)
                                             : static_cast<uint32_t>(FileLength32(m.files[it->second.name]));
  // From the end of a 100-byte file, an offset of -10 gives 90.
  int64_t target = base + offset;
  if (target < 0 || target > 0xFFFFFFFFll) {
    m.violations.push_back("seek to " + std::to_string(target) + ", where no DOS file reaches");
  }
  // Even a target out of range is stored, cut to its low 32 bits; the violation is what tells the
  // test.
  it->second.position = static_cast<int32_t>(static_cast<uint32_t>(target));
  *position = it->second.position;
  return kDone;
}

Moved Read(Handle handle, void* buffer, uint16_t count) {
  sim::Machine& m = Current();
  // Standard input bypasses Inject and the handle table. Redirected bytes are used up as they are
  // read, and a count of 0 marks their end; keys from the console come through WaitKey instead.
  if (handle == kStdIn) {
    if (m.stdinIsConsole) {
      m.violations.push_back("read from the console handle");
      return {Refusal(error::kAccessDenied), 0};
    }
    size_t n = std::min<size_t>(count, m.stdinBytes.size());
    std::memcpy(buffer, m.stdinBytes.data(), n);
    m.stdinBytes.erase(0, n);
    return {kDone, static_cast<uint16_t>(n)};
  }
  sim::CheckOwnStep("read");
  if (auto fault = m.Inject(Op::Read, sim::HandleName(handle))) return {*fault, 0};
  if (!sim::CheckOpen(m, handle, "read")) return {Refusal(error::kInvalidHandle), 0};
  auto it = m.handles.find(handle);
  if (it->second.access == Access::Write) return {Refusal(error::kAccessDenied), 0};
  const std::string& bytes = m.files[it->second.name].bytes;
  int32_t at = it->second.position;
  size_t n = at >= static_cast<int32_t>(bytes.size())
                 ? 0 : std::min<size_t>(count, bytes.size() - at);
  if (n) std::memcpy(buffer, bytes.data() + at, n);
  it->second.position += n;
  // A read at the end of the file succeeds with a count of 0, and one near it is short: asked for
  // 100 with 30 left, it gives 30.
  return {kDone, static_cast<uint16_t>(n)};
}

Moved Write(Handle handle, const void* buffer, uint16_t count) {
  sim::Machine& m = Current();
  const char* bytes = static_cast<const char*>(buffer);
  // Standard output needs no critical-error handler and no open handle. A fault picks it out by
  // the name "<stdout>".
  if (handle == kStdOut) {
    int accepted = -1;
    if (auto fault = m.Inject(Op::Write, "<stdout>", &accepted)) return {*fault, 0};
    // With 10 accepted out of 50, ten bytes go out and the status is still kDone: only the count
    // shows the short write.
    size_t n = accepted >= 0 ? std::min<int>(accepted, count) : count;
    for (size_t i = 0; i < n; ++i) {
      if (m.stdoutIsConsole) {
        m.ConsoleDriver(bytes[i]);
      } else {
        m.stdoutBytes += bytes[i];
      }
    }
    return {kDone, static_cast<uint16_t>(n)};
  }
  sim::CheckOwnStep("write");
  int accepted = -1;
  if (auto fault = m.Inject(Op::Write, sim::HandleName(handle), &accepted)) return {*fault, 0};
  if (!sim::CheckOpen(m, handle, "write")) return {Refusal(error::kInvalidHandle), 0};
  auto it = m.handles.find(handle);
  if (it->second.access == Access::Read) return {Refusal(error::kAccessDenied), 0};
  sim::VirtualFile& written = m.files[it->second.name];
  // Done before the count is looked at, so a write of nothing also renews the stamp and enters the
  // journal.
  written.stamp = ++m.clock;
  if (!m.inChild) m.journal.push_back("write " + it->second.name);
  std::string& file = written.bytes;
  size_t at = it->second.position;
  if (count == 0) {
    file.resize(at);  // a write of nothing sets the length, as on MS-DOS
    return {kDone, 0};
  }
  size_t n = accepted >= 0 ? std::min<int>(accepted, count) : count;
  // A position beyond the end fills the gap with zero bytes: a 4-byte write at 10 into a 6-byte
  // file makes it 14 bytes long.
  if (file.size() < at + n) file.resize(at + n, '\0');
  file.replace(at, n, bytes, n);
  it->second.position += n;
  return {kDone, static_cast<uint16_t>(n)};
}


Status Commit(Handle handle) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("commit");
  std::string name = sim::HandleName(handle);
  if (auto fault = m.Inject(Op::Commit, name)) return *fault;
  if (!sim::CheckOpen(m, handle, "commit")) return Refusal(error::kInvalidHandle);
  // Copies the whole contents, so a test can compare what was last committed with what the file
  // holds now. A failed commit leaves the earlier copy in place.
  m.committed[name] = m.files[name].bytes;
  if (!m.inChild) m.journal.push_back("commit " + name);
  return kDone;
}

// The simulated drives have no links: a name is the file.
bool SameFile(Handle first, const char*, Handle second, const char*) {
  sim::Machine& m = Current();
  if (!sim::CheckOpen(m, first, "compare") || !sim::CheckOpen(m, second, "compare")) return false;
  return m.handles[first].name == m.handles[second].name;
}

Status SetEndOfFile(Handle handle) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("set the end of");
  // Counts as a Write for faults, but does not enter the journal.
  if (auto fault = m.Inject(Op::Write, sim::HandleName(handle))) return *fault;
  if (!sim::CheckOpen(m, handle, "set the end of")) return Refusal(error::kInvalidHandle);
  auto it = m.handles.find(handle);
  if (it->second.access == Access::Read) return Refusal(error::kAccessDenied);
  sim::VirtualFile& file = m.files[it->second.name];
  file.stamp = ++m.clock;
  // Cuts the file at the handle's position, or extends it with zero bytes when the position lies
  // beyond the end.
  file.bytes.resize(static_cast<uint32_t>(it->second.position), '\0');
  return kDone;
}

// Has to follow the last write to the target, because Write, Create and SetEndOfFile give a new
// stamp. The clock does not tick here and no fault applies.
Status CopyFileTime(Handle from, Handle to) {
  sim::Machine& m = Current();
  if (!sim::CheckOpen(m, from, "date and time") || !sim::CheckOpen(m, to, "date and time")) {
    return Refusal(error::kInvalidHandle);
  }
  auto source = m.handles.find(from);
  auto target = m.handles.find(to);
  m.files[target->second.name].stamp = m.files[source->second.name].stamp;
  return kDone;
}

Status Close(Handle handle) {
  sim::Machine& m = Current();
  sim::CheckOwnStep("close");
  std::string name = sim::HandleName(handle);
  // The fault is only held here, not returned, so that the handle can be released first.
  auto fault = m.Inject(Op::Close, name);
  if (!sim::CheckOpen(m, handle, "close")) return Refusal(error::kInvalidHandle);
  m.handles.erase(handle);
  return fault ? *fault : kDone;  // a refused close still frees the handle
}

Status Delete(const char* name) {
  sim::Machine& m = Current();
  sim::Resolved r = sim::Resolve(m, name);
  if (auto fault = m.Inject(Op::Delete, r.name)) return *fault;
  if (!r.status.ok()) return r.status;
  auto file = m.files.find(r.name);
  // A directory ends here too, since only files are searched.
  if (file == m.files.end()) return Refusal(error::kFileNotFound);
  if (file->second.readOnly) return Refusal(error::kAccessDenied);
  m.files.erase(file);
  return kDone;
}

uint16_t DeviceInformation(Handle handle) {
  sim::Machine& m = Current();
  bool console = handle == kStdIn    ? m.stdinIsConsole
                 : handle == kStdOut ? m.stdoutIsConsole
                                     : false;
  // The standard handles are not in the table, so only those above them are checked.
  if (handle > kStdOut) sim::CheckOpen(m, handle, "device information");
  return console ? kCharacterDevice | kConsoleInput | kConsoleOutput : 0x0002;  // a disk file on drive C
}

// Unlike a Write to kStdOut, this does not pass through Inject, so it is neither counted nor made
// to fail.
void DirectConsoleOutput(uint8_t byte) {
  sim::Machine& m = Current();
  if (m.stdoutIsConsole) {
    m.ConsoleDriver(byte);
  } else {
    m.stdoutBytes += static_cast<char>(byte);
  }
}

Geometry DisplayGeometry() {
  sim::Machine& m = Current();
  return {static_cast<uint8_t>(m.columns), static_cast<uint8_t>(m.rows)};
}

// Rows and columns count from 0: PutCell(0, 0, ...) shows up in a test as At(1, 1).
void PutCell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  sim::Machine& m = Current();
  if (row >= m.rows || column >= m.columns) {
    m.violations.push_back("cell outside the screen");
    return;
  }
  m.screen[row * m.columns + column] = {character, attribute};
}

void ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines, uint8_t attribute) {
  sim::Machine& m = Current();
  // ScrollRows fills with default cells, whose attribute is 0x07; a request for another one could
  // not be shown.
  if (attribute != 0x07) m.violations.push_back("scroll in another colour");
  m.ScrollRows(top, bottom, lines);
}

void SetCursorPosition(uint8_t row, uint8_t column) {
  sim::Machine& m = Current();
  // A position outside is reported and ignored, which keeps the cursor within the cells that
  // ConsoleDriver indexes.
  if (row >= m.rows || column >= m.columns) {
    m.violations.push_back("cursor outside the screen");
    return;
  }
  m.cursorRow = row;
  m.cursorColumn = column;
}

void GetCursorPosition(uint8_t* row, uint8_t* column) {
  *row = Current().cursorRow;
  *column = Current().cursorColumn;
}

uint16_t GetCursorShape() { return Current().cursorShape; }
void SetCursorShape(uint16_t shape) { Current().cursorShape = shape; }

// Drops only the keys already in the buffer; typedLater is kept, so a test can give keys that
// survive the flush.
void FlushKeyboard() {
  sim::Machine& m = Current();
  m.typed.clear();
}

uint16_t WaitKey() {
  sim::Machine& m = Current();
  // Noted before a key is looked for, so a wait that ends in Hung is on record too. The position
  // is turned into one counted from 1, like Row and At.
  m.cursorAtKeys.push_back({m.cursorRow + 1, m.cursorColumn + 1, !(m.cursorShape & sys::kCursorHidden)});
  // The later keys move in together once the buffer has run empty.
  if (m.typed.empty()) m.typed.swap(m.typedLater);
  if (m.typed.empty()) throw sim::Hung{};
  uint16_t key = m.typed.front();
  m.typed.pop_front();
  return key;
}

bool GetBreakFlag() { return Current().breakFlag; }
void SetBreakFlag(bool on) { Current().breakFlag = on; }
// CheckOwnStep wants this flag set during the program's file requests, while Execute and Terminate
// report it when it is still set.
void TakeOverCriticalErrors() { Current().ownCriticalHandler = true; }
void RestoreCriticalErrors() { Current().ownCriticalHandler = false; }
// Whatever lies in memory given up is gone: the interpreter may load there.
void ReleaseMemory() {
  Current().memoryReleased = true;
  // The bounds are weak symbols, null when the program has no such buffers; then there is nothing
  // to fill.
  if (__start_between_commands != nullptr) {
    // Overwriting with 0xCC makes code show itself if it still relies on what these buffers held
    // before the command ran.
    std::fill(__start_between_commands, __stop_between_commands, '\xCC');
  }
}
// The flag is cleared even when the reclaim is set to fail; the caller learns of that from the
// result alone.
bool ReclaimMemory() {
  Current().memoryReleased = false;
  return !Current().reclaimFails;
}

// Null past the last string ends a walk through the environment. The pointer holds only while that
// vector and its string are unchanged.
const char* EnvironmentString(uint16_t index) {
  sim::Machine& m = Current();
  return index < m.environment.size() ? m.environment[index].c_str() : nullptr;
}

// The tail is a length byte, the text and a CR, which must be present as it ends the count. For "
// /C DIR" tail[0] is 7 and the CR stands at tail[8].
Status Execute(const char* program, const uint8_t* tail) {
  sim::Machine& m = Current();
  uint16_t length = 0;
  while (tail[1 + length] != '\r') ++length;
  // The length byte holds only 8 bits, so a text of 300 characters must carry 44.
  if (tail[0] != (length & 0xFF)) m.violations.push_back("command tail's length byte is wrong");
  // These checks only record what is wrong; the command still runs.
  if (m.ownCriticalHandler) m.violations.push_back("command run with the program's critical-error handling");
  if (!m.memoryReleased) m.violations.push_back("command run without releasing memory");
  if (length > 127) m.violations.push_back("command tail longer than MS-DOS takes");
  if (auto fault = m.Inject(Op::Execute, program)) return *fault;
  if (m.executeError) return Refusal(m.executeError);
  sim::Resolved r = sim::Resolve(m, program);
  if (!r.status.ok()) return r.status;
  if (!m.files.count(r.name)) {
    return Refusal(m.directories.count(r.name) ? error::kAccessDenied
                                                     : error::kFileNotFound);
  }
  std::string text(reinterpret_cast<const char*>(tail) + 1, length);
  // Recorded before the skip below, so a test also sees the tail of a command that a fault kept
  // from running.
  m.tails.push_back(text);
  if (m.skipChild) {
    m.skipChild = false;
    return kDone;
  }
  // While this is set, the interpreter's file requests escape the faults, the operation count, the
  // journal and the critical-error check.
  m.inChild = true;
  if (m.interpreter) {
    m.interpreter(m, text);
  } else {
    sim::defaultInterpreter(m, text);
  }
  m.inChild = false;
  return kDone;
}

// The address's low 32 bits, split into two halves.
Place PlaceOf(const void* returnAddress) {
  // An address ending in 0x12345678 gives 0x1234 and 0x5678; higher bits are dropped.
  uintptr_t address = reinterpret_cast<uintptr_t>(returnAddress);
  return {static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address)};
}

void FailureReported() {}  // the report on the screen says it all here

void Terminate(uint8_t status) {
  sim::Machine& m = Current();
  m.exitStatus = status;
  // Must be taken before the throw, as RunPiece does not look at the handles when the run ends
  // this way.
  m.openFilesAtExit = m.handles.size();
  if (m.ownCriticalHandler) m.violations.push_back("ended with the program's critical-error handling");
  throw sim::Exited{status};
}

}  // namespace sys
