#include "services/reply.h"

#include "platform.h"
#include "platform_tuning.h"
#include "services/console.h"
#include "services/ends.h"
#include "services/failures.h"

namespace korvanus {
namespace {

constexpr std::string_view kRedoFromStart = "Redo from start";

constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlC = sys::key::Character(sys::key::kCtrlC);
constexpr uint8_t kBackspace = sys::key::Character(sys::key::kBackspace);
constexpr uint8_t kEnter = sys::key::Character(sys::key::kEnter);
constexpr uint8_t kEscape = sys::key::Character(sys::key::kEscape);

struct Key {
  uint8_t character;
  uint8_t scan;
  bool isBreak;
};

// A screen place that may lie above the text area after scrolling.
struct ScreenPlace {
  int16_t row;
  int16_t column;
};

struct ReplyLine {
  uint8_t chars[sys::kMaxReplyLength];
  uint16_t length;
  uint16_t cursor;
  ScreenPlace start;
};

// The caller of ReadReply: the place every failure at the prompt names.
Place ReplyCaller;
// The prompt, which the reply follows on the screen.
std::string_view Prompt;

// Needed only between commands, like the result file's read block.
KORVANUS_BETWEEN_COMMANDS constinit ReplyLine TypedLine = {};

bool IsBlankTabOrLineFeed(char c) { return c == ' ' || c == '\t' || c == '\n'; }

const char* SkipSeparators(const char* at, const char* end) {
  while (at != end && IsBlankTabOrLineFeed(*at)) ++at;
  return at;
}

// The first c from at on, or end.
const char* Find(const char* at, const char* end, char c) {
  while (at != end && *at != c) ++at;
  return at;
}

std::string_view LineText() {
  return {reinterpret_cast<const char*>(TypedLine.chars), TypedLine.length};
}

// Keys from a redirected standard input: carriage return ends the line,
// line feeds (and zero bytes, which are no key) are ignored, and the end of
// the input ends the run.
Key NextRedirectedKey() {
  for (;;) {
    uint8_t byte = 0;
    sys::Moved read = sys::Read(sys::kStdIn, &byte, 1);
    FailUnlessDone(read.status, Failure::kPathFileAccessError, ReplyCaller);
    if (read.done == 0) ReportFailure(Failure::kInputPastEndOfFile, ReplyCaller);
    if (byte != kLineFeed && byte != 0) return {byte, 0, false};
  }
}

Key NextKey() {
  if (InputRedirected()) return NextRedirectedKey();
  uint16_t key = sys::WaitKey();
  return {sys::key::Character(key), sys::key::Scan(key), key == sys::key::kCtrlBreak};
}

bool LiveOnScreen() { return !OutputRedirected(); }

ScreenPlace PlaceOfCharacter(uint16_t index) {
  int16_t offset = TypedLine.start.column - 1 + index;
  return {static_cast<int16_t>(TypedLine.start.row + offset / Columns()),
          static_cast<int16_t>(offset % Columns() + 1)};
}

// Shows the part of the prompt that stands on the line's first row before
// it, where the text area's top row is that row.
void ShowPromptEnd() {
  if (TypedLine.start.row != 1) return;
  int16_t at = static_cast<int16_t>(Prompt.size()) - TypedLine.start.column + 1;
  for (uint8_t column = 1; column < TypedLine.start.column; ++column, ++at) {
    ShowCharacter({1, column}, at < 0 ? ' ' : static_cast<uint8_t>(Prompt[at]));
  }
}

void ShowAt(uint16_t index, uint8_t character) {
  ScreenPlace place = PlaceOfCharacter(index);
  if (place.row < 1) return;
  ShowCharacter({static_cast<uint8_t>(place.row),
                 static_cast<uint8_t>(place.column)},
                character);
}

// Shows the line from index on, blanking what is left of a longer old line.
// The text area scrolls up until the place after the last character is on
// it, unless the edit cursor would leave the top row: then the rows that
// came up may hold characters not drawn yet, and all are drawn.
void Redraw(uint16_t from, uint16_t oldLength) {
  if (!LiveOnScreen()) return;
  while (PlaceOfCharacter(TypedLine.length).row > LastTextRow() &&
         PlaceOfCharacter(TypedLine.cursor).row > 1) {
    ScrollTextArea();
    --TypedLine.start.row;
    from = 0;
  }
  for (uint16_t i = from; i < TypedLine.length; ++i) ShowAt(i, TypedLine.chars[i]);
  for (uint16_t i = TypedLine.length; i < oldLength; ++i) ShowAt(i, ' ');
}

// The edit cursor stays on the text area. Above it, the line comes down
// until the cursor is on the top row, drawn anew with the end of the prompt
// (what stood above them has gone); below it, the text area scrolls up.
// Returns the cursor's place.
Position ShowEditCursor() {
  int16_t above = 1 - PlaceOfCharacter(TypedLine.cursor).row;
  if (above > 0) {
    TypedLine.start.row += above;
    ClearTextArea();
    ShowPromptEnd();
    Redraw(0, 0);
  } else {
    Redraw(TypedLine.length, TypedLine.length);
  }
  ScreenPlace place = PlaceOfCharacter(TypedLine.cursor);
  Position shown = {static_cast<uint8_t>(place.row), static_cast<uint8_t>(place.column)};
  PlaceCursor(shown);
  return shown;
}

void Insert(uint8_t character) {
  if (TypedLine.length == sys::kMaxReplyLength) {
    Beep();
    return;
  }
  for (uint16_t i = TypedLine.length; i > TypedLine.cursor; --i) {
    TypedLine.chars[i] = TypedLine.chars[i - 1];
  }
  TypedLine.chars[TypedLine.cursor] = character;
  ++TypedLine.length;
  Redraw(TypedLine.cursor, TypedLine.length);
  ++TypedLine.cursor;
}

void RemoveAt(uint16_t index) {
  uint16_t oldLength = TypedLine.length;
  for (uint16_t i = index; i + 1 < TypedLine.length; ++i) {
    TypedLine.chars[i] = TypedLine.chars[i + 1];
  }
  --TypedLine.length;
  TypedLine.cursor = index;
  Redraw(index, oldLength);
}

void Erase() {
  uint16_t oldLength = TypedLine.length;
  TypedLine.length = 0;
  TypedLine.cursor = 0;
  Redraw(0, oldLength);
}

// Where the output goes on after the line: behind its last character, which
// is on the text area, or on the row above it when the line ends at a row's
// end (the next character wraps first), as after the prompt when it is empty.
Position EndOfLine() {
  ScreenPlace end = TypedLine.start;
  if (TypedLine.length != 0) {
    end = PlaceOfCharacter(TypedLine.length - 1);
    ++end.column;
  }
  return {static_cast<uint8_t>(end.row), static_cast<uint8_t>(end.column)};
}

// The end of the line comes onto the text area, where the output follows
// it; returns the place after its last character.
Position ShowEnd() {
  TypedLine.cursor = TypedLine.length;
  return ShowEditCursor();
}

// The line as it stands goes to a redirected output only when it ends.
void LeaveLine() {
  if (LiveOnScreen()) {
    ShowEnd();
    SetOutputPosition(EndOfLine());
    HideCursor();
  } else {
    Write(LineText(), ReplyCaller);
  }
}

// "*Break*" follows the typed text directly, on the display at the place
// after its last character.
[[noreturn]] void BreakOff() {
  if (LiveOnScreen()) {
    SetOutputPosition(ShowEnd());
    HideCursor();
  } else {
    Write(LineText(), ReplyCaller);
  }
  EndOnBreak();
}

bool Edit(const Key& key) {
  if (key.isBreak || key.character == kCtrlC) BreakOff();
  switch (key.character) {
    case kEnter: return false;
    case kBackspace:
      if (TypedLine.cursor > 0) RemoveAt(TypedLine.cursor - 1);
      return true;
    case kEscape: Erase(); return true;
    case 0:
    case 0xE0:
      if (key.scan == 0) break;  // a character 224 typed as such
      switch (key.scan) {
        case sys::key::Scan(sys::key::kLeft): if (TypedLine.cursor > 0) --TypedLine.cursor; break;
        case sys::key::Scan(sys::key::kRight): if (TypedLine.cursor < TypedLine.length) ++TypedLine.cursor; break;
        case sys::key::Scan(sys::key::kHome): TypedLine.cursor = 0; break;
        case sys::key::Scan(sys::key::kEnd): TypedLine.cursor = TypedLine.length; break;
        case sys::key::Scan(sys::key::kDelete): if (TypedLine.cursor < TypedLine.length) RemoveAt(TypedLine.cursor); break;
      }
      return true;
  }
  Insert(key.character);
  return true;
}

void ReadLine() {
  Position start = OutputPosition();
  TypedLine.start = {start.row, start.column};
  TypedLine.length = 0;
  TypedLine.cursor = 0;
  if (LiveOnScreen()) {
    ShowEditCursor();
    ShowCursor();
  }
  while (Edit(NextKey())) {
    if (LiveOnScreen()) ShowEditCursor();
  }
  LeaveLine();
  EndLine(ReplyCaller);
}

}  // namespace

ParsedReply ParseReply(std::string_view text) {
  const char* end = text.data() + text.size();
  const char* at = SkipSeparators(text.data(), end);
  if (at != end && *at == '"') {
    const char* close = Find(++at, end, '"');
    std::string_view reply(at, close - at);
    if (close == end) return {true, reply};
    return {SkipSeparators(close + 1, end) == end, reply};
  }
  const char* comma = Find(at, end, ',');
  const char* last = comma;
  while (last != at && last[-1] == ' ') --last;
  return {comma == end, {at, static_cast<std::string_view::size_type>(last - at)}};
}

std::string_view ReadReply(std::string_view prompt) {
  ReplyCaller = KORVANUS_CALLER_PLACE();
  for (;;) {
    Write(prompt, ReplyCaller);
    Prompt = prompt;
    ReadLine();
    ParsedReply parsed = ParseReply(LineText());
    if (parsed.wellFormed) return parsed.reply;
    EndLine(ReplyCaller);
    Write(kRedoFromStart, ReplyCaller);
    EndLine(ReplyCaller);
  }
}

}  // namespace korvanus
