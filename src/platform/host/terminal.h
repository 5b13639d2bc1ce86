// The controlling terminal as the PC's text display and keyboard.
#pragma once

#include <cstdint>
#include <string>

namespace host {

class Terminal {
 public:
  // Opens the controlling terminal; without one the display is absent.
  void Open();
  bool Present() const { return fd_ >= 0; }
  // The terminal is also the display: standard output goes to it, and it
  // takes escape sequences. Else nothing but typed keys is drawn on it.
  bool Display() const { return display_; }
  void NoteOutput(const uint8_t* bytes, uint16_t count);
  bool Utf8() const { return utf8_; }

  uint8_t Columns() const { return columns_; }
  uint8_t Rows() const { return rows_; }

  void PutCell(uint8_t row, uint8_t column, uint8_t character);
  void ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines);
  void SetCursor(uint8_t row, uint8_t column);
  void GetCursor(uint8_t* row, uint8_t* column);
  void ShowCursor(bool visible);
  void Flush();
  // Output went to the terminal some other way: its cursor has moved.
  void Forget() { nextRow_ = -1; }

  uint16_t ReadKey();  // as the BIOS gives it
  void DiscardTypedKeys();

  // Modes: the program's (no echo, no line editing), the keyboard's (also no
  // signal keys) and the one found at start, which the interpreter gets.
  void ProgramMode();
  void OriginalMode();
  static void RestoreFromSignal();

  void AppendGlyph(std::string& out, uint8_t byte) const;

 private:
  bool QueryCursor(int* row, int* column);
  void KeepOldScreen();
  bool OutputShownHere();
  void EraseEcho(std::string& shown);
  int ReadByte(int timeoutMs);
  void SkipControlString(int introducer);
  uint16_t ReadEscape();
  uint16_t ReadUtf8(uint8_t first);
  void KeyMode(bool on);
  void ShowLineOut();
  void Echo(uint16_t key);

  int fd_ = -1;
  bool utf8_ = false;
  bool display_ = false;
  bool escapes_ = false;      // the terminal takes escape sequences
  bool keptOldScreen_ = false;
  std::string lineOut_;     // the line being written to standard output elsewhere
  bool shownLine_ = false;  // already shown before the echoed keys
  // Standard output reaches this terminal anyway (a dumb terminal, a pipe
  // to tee): the echo of the keys only stands in until the reply's own copy.
  bool outputShown_ = false;
  uint16_t echoed_ = 0;
  uint16_t mostEchoed_ = 0;
  int echoRow_ = -1;  // where the echo began, when the terminal said so
  int echoColumn_ = 0;
  uint8_t columns_ = 80;
  uint8_t rows_ = 25;
  uint8_t cursorRow_ = 0;
  uint8_t cursorColumn_ = 0;
  int nextRow_ = -1;  // where the terminal's cursor stands after the last cell
  int nextColumn_ = -1;
  std::string out_;
  std::string pending_;  // bytes read while waiting for a cursor report
};

Terminal& TheTerminal();

}  // namespace host
