// The console: set-up, the screen writer and the three console operations.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform.h"
#include "services/failures.h"
#include "services/text.h"

namespace korvanus {

// Row and column, counted from 1. The column is one past the last after a
// character has gone into the last column; the next character wraps first.
struct Position {
  uint8_t row;
  uint8_t column;
};

constexpr uint8_t kNormalAttribute = 0x07;  // light grey on black

void SetUpConsole();
void ClearScreen();
[[gnu::noinline]] void PrintLine(Text text);
[[gnu::noinline]] void PrintEmptyLine();  // PrintLine of an empty text
void Beep();

bool OutputRedirected();
bool InputRedirected();

// The screen writer under PrintLine, also used by the reply editor.
void Write(Text text, Place place);
void EndLine(Place place);
uint8_t Columns();
uint8_t LastTextRow();
uint8_t BottomRow();
Position OutputPosition();
void SetOutputPosition(Position position);
void ShowCharacter(Position position, uint8_t character);  // display only
void ScrollTextArea();
void ClearTextArea();

// The display's cursor follows the output position only when asked.
void PlaceCursor(Position position);
void AdoptCursorPosition();
void ShowCursor();
void HideCursor();

void DirectConsoleText(Text text);

// Ctrl+Break checking and critical-error handling: the system's own while a
// command runs and after the end, the program's during the run.
void HandSettingsBack();
void TakeSettingsOver();

}  // namespace korvanus
