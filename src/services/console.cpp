#include "services/console.h"

#include "services/ends.h"
#include "services/failures.h"

namespace korvanus {
namespace {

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

constinit ConsoleState Console = {};

constexpr uint8_t kBell = 7;

bool IsConsole(sys::Handle handle) {
  // NUL is a character device too, so the console bits are needed to tell the screen and keyboard
  // from it.
  uint16_t info = sys::DeviceInformation(handle);
  return (info & sys::kCharacterDevice) && (info & (sys::kConsoleInput | sys::kConsoleOutput));
}

// One request: a text's length fits the count of a DOS write.
void WriteRedirected(Text bytes, Place place) {
  // A DOS write of zero bytes cuts the file off at its current position, so an empty text sends no
  // request.
  if (bytes.empty()) return;
  sys::Moved written = sys::Write(sys::kStdOut, bytes.data, bytes.size);
  FailUnlessDone(written.status, Failure::kPathFileAccessError, place);
  // DOS reports a full disk as a successful write with a smaller count, which the status check
  // above lets through.
  if (written.done < bytes.size) ReportFailure(Failure::kDiskFull, place);
}

void NextRow() {
  Console.position.column = 1;
  if (Console.position.row >= LastTextRow()) {
    ScrollTextArea();
    Console.position.row = LastTextRow();
  } else {
    ++Console.position.row;
  }
}

void WriteToScreen(uint8_t character) {
  // Wrapping waits for the next character: on 80 columns the 80th leaves the column at 81, and an
  // EndLine then moves down one row, not two.
  if (Console.position.column > Console.columns) NextRow();
  ShowCharacter(Console.position, character);
  ++Console.position.column;
}

}  // namespace

void SetUpConsole() {
  Console.outputRedirected = !IsConsole(sys::kStdOut);
  Console.inputRedirected = !IsConsole(sys::kStdIn);
  TakeSettingsOver();
  sys::Geometry geometry = sys::DisplayGeometry();
  Console.columns = geometry.columns;
  // At least two rows keep LastTextRow at 1 or more.
  Console.rows = geometry.rows < 2 ? 2 : geometry.rows;
  // Read before HideCursor, which builds the hidden shape from it.
  Console.cursorShape = sys::GetCursorShape();
  HideCursor();
  Console.position = {1, 1};
  Console.outputColumn = 0;
}

void ClearScreen() {
  ClearTextArea();
  sys::ScrollUp(BottomRow() - 1, BottomRow() - 1, 0, kNormalAttribute);
  Console.position = {1, 1};
}

void PrintLine(Text text) {
  Place place = KORVANUS_CALLER_PLACE();
  int used = Console.outputRedirected ? Console.outputColumn
                                      : Console.position.column - 1;
  // With 80 columns and 70 used, 10 characters still fit and 11 start a new line; with nothing
  // used, no line end could make more room.
  if (used != 0 && static_cast<int>(text.size) > Console.columns - used) {
    EndLine(place);
  }
  Write(text, place);
  EndLine(place);
}

void PrintEmptyLine() { EndLine(KORVANUS_CALLER_PLACE()); }

void Beep() { sys::DirectConsoleOutput(kBell); }

bool OutputRedirected() { return Console.outputRedirected; }
bool InputRedirected() { return Console.inputRedirected; }

void Write(Text text, Place place) {
  if (Console.outputRedirected) {
    WriteRedirected(text, place);
    Console.outputColumn += text.size;
    return;
  }
  for (uint16_t i = 0; i < text.size; ++i) WriteToScreen(static_cast<uint8_t>(text.data[i]));
}

void EndLine(Place place) {
  if (Console.outputRedirected) {
    WriteRedirected("\r\n", place);
    Console.outputColumn = 0;
    return;
  }
  NextRow();
}

uint8_t Columns() { return Console.columns; }
uint8_t LastTextRow() { return Console.rows - 1; }
uint8_t BottomRow() { return Console.rows; }
Position OutputPosition() { return Console.position; }
void SetOutputPosition(Position position) { Console.position = position; }

void ShowCharacter(Position position, uint8_t character) {
  if (position.row < 1 || position.row > LastTextRow()) return;
  sys::PutCell(position.row - 1, position.column - 1, character,
               kNormalAttribute);
}

void ClearTextArea() { sys::ScrollUp(0, LastTextRow() - 1, 0, kNormalAttribute); }

void ScrollTextArea() {
  sys::ScrollUp(0, LastTextRow() - 1, 1, kNormalAttribute);
}

void PlaceCursor(Position position) {
  uint8_t column = position.column > Console.columns ? Console.columns
                                                      : position.column;
  sys::SetCursorPosition(position.row - 1, column - 1);
}

// Direct console output moves the display's cursor but not Console.position; this brings the two
// together again.
void AdoptCursorPosition() {
  uint8_t row = 0;
  uint8_t column = 0;
  sys::GetCursorPosition(&row, &column);
  Console.position = {static_cast<uint8_t>(row + 1),
                      static_cast<uint8_t>(column + 1)};
}

void ShowCursor() { sys::SetCursorShape(Console.cursorShape); }
void HideCursor() { sys::SetCursorShape(Console.cursorShape | sys::kCursorHidden); }

void DirectConsoleText(Text text) {
  for (uint16_t i = 0; i < text.size; ++i) sys::DirectConsoleOutput(static_cast<uint8_t>(text.data[i]));
}

void HandSettingsBack() {
  sys::RestoreCriticalErrors();
  sys::SetBreakFlag(Console.systemBreakFlag);
}

void TakeSettingsOver() {
  sys::TakeOverCriticalErrors();
  // Read before it is switched off, and afresh each time, since a command may have changed it.
  Console.systemBreakFlag = sys::GetBreakFlag();
  sys::SetBreakFlag(false);
}

}  // namespace korvanus
