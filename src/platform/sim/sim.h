// A simulated PC running MS-DOS, for the unit tests: virtual drives and
// files with injected faults, an 80x25 (or other) text screen, scripted keys
// and a scripted command interpreter. Test code only: it uses the heap.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace sim {

// Thrown by Terminate: the end of a run hands control back to the test.
struct Exited {
  int status;
};
// Thrown when the program waits for a key that nobody will type.
struct Hung {};

enum class Op { Open, Create, Seek, Read, Write, Commit, Close, Delete, Execute };

// Makes matching requests fail: the at-th of the program's own requests
// among ops whose file name holds name (for requests on a handle, the name
// it was opened with; empty matches all), or, when persistent, that one and
// every later one.
struct Fault {
  std::set<Op> ops;
  std::string name;
  int at = 1;
  bool persistent = false;
  sys::Status status = {};
  int acceptedBytes = -1;  // Write: accept so many bytes, report no error
  bool skipChild = false;  // Execute: report success, run nothing
  // What it did.
  int seen = 0;
  int fired = 0;
  std::string firedOn;  // the name of the first request it failed
};

struct Cell {
  uint8_t character = ' ';
  uint8_t attribute = 0x07;
};

struct VirtualFile {
  std::string bytes;
  bool readOnly = false;
  int64_t sparseLength = -1;  // a length beyond the bytes held, as a sparse file
  uint32_t stamp = 0;          // date and time: the machine's clock at the last write
};

// The length as a 32-bit DOS seek reports it.
int32_t FileLength32(const VirtualFile& file);

class Machine {
 public:
  explicit Machine(int columns = 80, int rows = 25);

  // Drives and files. Names are DOS names such as "C:\DOS\QBASIC.EXE".
  void AddDirectory(const std::string& name);
  void AddFile(const std::string& name, std::string bytes, bool readOnly = false);
  bool HasFile(const std::string& name) const;
  std::string FileBytes(const std::string& name) const;
  void SetDriveNotReady(char drive);

  // The screen, rows and columns from 1; text with trailing blanks removed.
  std::string Row(int row) const;
  Cell At(int row, int column) const;
  std::string ScreenText() const;  // all rows, each ended by a line feed

  // The interpreter; without one, defaultInterpreter runs.
  std::function<void(Machine&, std::string_view tail)> interpreter;
  std::string version = "6.00";
  std::vector<std::string> environment = {"COMSPEC=C:\\COMMAND.COM"};
  std::vector<std::string> tails;  // every command tail run, without its CR
  uint16_t executeError = 0;

  // Console.
  bool stdinIsConsole = true;
  bool stdoutIsConsole = true;
  std::string stdinBytes;
  std::string stdoutBytes;   // standard output, when redirected
  std::string consoleBytes;  // what the console driver wrote on the screen
  int bells = 0;
  std::deque<uint16_t> typed;       // keys in the buffer now
  std::deque<uint16_t> typedLater;  // typed only once the program waits, after any flush
  int columns;
  int rows;
  std::vector<Cell> screen;
  int cursorRow = 0;
  int cursorColumn = 0;
  uint16_t cursorShape = 0x0607;
  struct CursorSeen {
    int row;  // rows and columns from 1
    int column;
    bool shown;
  };
  std::vector<CursorSeen> cursorAtKeys;  // at every wait for a key

  // System settings and what the run did with them.
  bool breakFlag = true;
  bool ownCriticalHandler = false;
  bool memoryReleased = false;
  bool reclaimFails = false;  // a resident program took the memory
  std::vector<std::string> violations;  // broken rules of the platform
  std::optional<int> exitStatus;
  int openFilesAtExit = 0;

  std::vector<Fault> faults;
  int operations = 0;  // the program's own file requests and commands
  std::map<std::string, std::string> committed;  // contents at the last commit
  // The program's own writes and commits that were done, in order, as
  // "write NAME" and "commit NAME".
  std::vector<std::string> journal;
  uint32_t clock = 1;  // ticks at every write
  bool skipChild = false;

  // The platform's side.
  std::optional<sys::Status> Inject(Op op, const std::string& name,
                                    int* acceptedBytes = nullptr);
  void ConsoleDriver(uint8_t byte);
  void ScrollRows(int top, int bottom, int lines);

  struct OpenFile {
    std::string name;
    sys::Access access;
    int32_t position = 0;
  };
  std::map<sys::Handle, OpenFile> handles;
  std::set<std::string> directories;
  std::map<std::string, VirtualFile> files;
  std::set<char> notReady;
  bool inChild = false;
};

// The machine the platform functions act on.
void Install(Machine& machine);
Machine& Current();

// What a command runs on a machine that has no interpreter of its own;
// defined by the test side.
using Interpreter = void (*)(Machine&, std::string_view tail);
extern const Interpreter defaultInterpreter;

// Runs a piece of the program; the exit status when it ended the run.
std::optional<int> RunPiece(Machine& machine, const std::function<void()>& piece);

// A character key as the BIOS gives it (no scan code).
constexpr uint16_t Char(char c) { return static_cast<uint8_t>(c); }
void Type(Machine& machine, std::string_view text);  // character keys

}  // namespace sim
