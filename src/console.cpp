/*
 * Writes the program's text either to the display, cell by cell, or to a redirected standard
 * output, as SetUpConsole finds at the start. PrintLine goes through Write and EndLine, which
 * choose the path and keep the matching column count in the shared console state. SetUpConsole has
 * to run first, because the sizes and saved settings are zero until then. HandSettingsBack and
 * TakeSettingsOver bracket a command, so that it runs under the system's own settings.
 */
#include "console.h"

#include "ends.h"
#include "failures.h"

namespace korvanus {
namespace {

// Positions count from 1. The column may stand at columns + 1, meaning the row is full and the
// wrap is still to come.
struct ConsoleState {
  bool outputRedirected;
  bool inputRedirected;
  uint8_t columns;
  uint8_t rows;
  Position position;        // on the display
  uint16_t outputColumn;    // characters since the last line end, redirected
  uint16_t cursorShape;     // as found at start
  bool systemBreakFlag;     // as found at start, and after each command
};

constinit ConsoleState console = {};

constexpr uint8_t kBell = 7;

// A character device with neither console bit counts as redirected, just as a file does.
bool IsConsole(sys::Handle handle) {
  uint16_t info = sys::DeviceInformation(handle);
  return (info & sys::kCharacterDevice) && (info & (sys::kConsoleInput | sys::kConsoleOutput));
}

void WriteRedirected(std::string_view bytes, Place place) {
  while (!bytes.empty()) {
    // Pieces of at most 16384 bytes keep the count within 16 bits: 40000 bytes go out as 16384,
    // 16384 and 7232.
    uint16_t count = bytes.size() > 0x4000 ? 0x4000 : bytes.size();
    uint16_t done = 0;
    FailUnlessDone(sys::Write(sys::kStdOut, bytes.data(), count, &done),
                   Failure::kPathFileAccessError, place);
    // A short write that reports no error means the disk is full.
    if (done < count) ReportFailure(Failure::kDiskFull, place);
    bytes.remove_prefix(count);
  }
}

// The bottom row stays outside the text area: on 25 rows, a line end on row 24 scrolls and stays
// on row 24.
void NextRow() {
  console.position.column = 1;
  if (console.position.row >= LastTextRow()) {
    ScrollTextArea();
    console.position.row = LastTextRow();
  } else {
    ++console.position.row;
  }
}

void WriteToScreen(uint8_t character) {
  // Wrapping waits for the next character, so a line of exactly 80 on an 80-column display
  // followed by EndLine leaves no blank row.
  if (console.position.column > console.columns) NextRow();
  ShowCharacter(console.position, character);
  ++console.position.column;
}

}  // namespace

void SetUpConsole() {
  console.outputRedirected = !IsConsole(sys::kStdOut);
  console.inputRedirected = !IsConsole(sys::kStdIn);
  console.systemBreakFlag = sys::GetBreakFlag();
  sys::SetBreakFlag(false);
  sys::TakeOverCriticalErrors();
  sys::Geometry geometry = sys::DisplayGeometry();
  console.columns = geometry.columns;
  // At least two rows, so that LastTextRow is never below 1.
  console.rows = geometry.rows < 2 ? 2 : geometry.rows;
  // Must be read before HideCursor, which builds on the saved shape.
  console.cursorShape = sys::GetCursorShape();
  HideCursor();
  console.position = {1, 1};
  console.outputColumn = 0;
}

void ClearScreen() {
  sys::ScrollUp(0, LastTextRow() - 1, 0, kNormalAttribute);
  sys::ScrollUp(BottomRow() - 1, BottomRow() - 1, 0, kNormalAttribute);
  console.position = {1, 1};
}

void PrintLine(std::string_view text) {
  Place place = KORVANUS_CALLER_PLACE();
  int used = console.outputRedirected ? console.outputColumn
                                      : console.position.column - 1;
  // Text that does not fit in the rest of a started line moves to a new one. With 80 columns and
  // 70 used, 10 characters stay and 11 move.
  if (used != 0 && static_cast<int>(text.size()) > console.columns - used) {
    EndLine(place);
  }
  Write(text, place);
  EndLine(place);
}

void Beep() { sys::DirectConsoleOutput(kBell); }

bool OutputRedirected() { return console.outputRedirected; }
bool InputRedirected() { return console.inputRedirected; }

void Write(std::string_view text, Place place) {
  if (console.outputRedirected) {
    WriteRedirected(text, place);
    console.outputColumn += text.size();
    return;
  }
  // Control characters are not interpreted here; each byte takes a cell, so line ends must go
  // through EndLine.
  for (char c : text) WriteToScreen(static_cast<uint8_t>(c));
}

void EndLine(Place place) {
  if (console.outputRedirected) {
    WriteRedirected("\r\n", place);
    console.outputColumn = 0;
    return;
  }
  NextRow();
}

uint8_t Columns() { return console.columns; }
uint8_t LastTextRow() { return console.rows - 1; }
uint8_t BottomRow() { return console.rows; }
Position OutputPosition() { return console.position; }
void SetOutputPosition(Position position) { console.position = position; }

void ShowCharacter(Position position, uint8_t character) {
  if (position.row < 1 || position.row > LastTextRow()) return;
  sys::PutCell(position.row - 1, position.column - 1, character,
               kNormalAttribute);
}

void ScrollTextArea() {
  sys::ScrollUp(0, LastTextRow() - 1, 1, kNormalAttribute);
}

void PlaceCursor(Position position) {
  // A pending wrap at column 81 of 80 is shown on column 80.
  uint8_t column = position.column > console.columns ? console.columns
                                                      : position.column;
  sys::SetCursorPosition(position.row - 1, column - 1);
}

void AdoptCursorPosition() {
  uint8_t row = 0;
  uint8_t column = 0;
  sys::GetCursorPosition(&row, &column);
  console.position = {static_cast<uint8_t>(row + 1),
                      static_cast<uint8_t>(column + 1)};
}

void ShowCursor() { sys::SetCursorShape(console.cursorShape); }
void HideCursor() { sys::SetCursorShape(console.cursorShape | sys::kCursorHidden); }

void DirectConsoleText(std::string_view text) {
  for (char c : text) sys::DirectConsoleOutput(static_cast<uint8_t>(c));
}

void HandSettingsBack() {
  sys::RestoreCriticalErrors();
  sys::SetBreakFlag(console.systemBreakFlag);
}

void TakeSettingsOver() {
  sys::TakeOverCriticalErrors();
  // The command may have changed the flag, so the new value is saved before it is cleared, and
  // handed back next time.
  console.systemBreakFlag = sys::GetBreakFlag();
  sys::SetBreakFlag(false);
}

}  // namespace korvanus
