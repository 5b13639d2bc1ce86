// Test only: SCRDUMP.COM runs C:\KORVANUS.COM on the console, its keys
// taken from KEYS.BIN (BIOS key codes, FFFFh a gap). Its word, if any:
// ZERO, a display whose BIOS leaves the rows byte at zero; FIFTY, 50 rows
// (the 8x8 font), 25 again afterwards; MONO, the monochrome text mode 7,
// whose display memory lies at B000h (mode 3 again afterwards); BREAK,
// DOS's Ctrl+Break checking on (put back afterwards). Afterwards it writes
// SCREEN.BIN: columns, rows, cursor row, cursor column, exit status, then
// every cell of the text display (character, attribute); CURSOR.BIN: the
// cursor's shape before and after the run and the Ctrl+Break checking flag
// after it (words), then at every key read the cursor's shape and place
// (BIOS words, CX and DX) and the flag; and FONT.BIN, the display's 8x16
// character shapes, for pictures of the screen.
#include "machine.h"
#include "platform.h"

extern "C" {
void keyfeed_handler();
extern uint8_t keyfeed_keys[512];
extern uint16_t keyfeed_end;
extern uint16_t keyfeed_old[2];
extern uint8_t keyfeed_cursors[1024];
extern uint16_t keyfeed_noted;
void rowsfeed_handler();
extern uint16_t rowsfeed_old[2];
extern uint16_t rowsfeed_rows;
}

namespace {

void LoadKeys() {
  sys::Opened keys = sys::Open("KEYS.BIN", sys::Access::Read);
  if (!keys.status.ok()) return;
  keyfeed_end = sys::Read(keys.handle, keyfeed_keys, sizeof keyfeed_keys).done;
  sys::Close(keys.handle);
}

void HookKeyboard() {
  Registers& r = Ask(0x21, 0x35, 0x16);
  keyfeed_old[0] = r.bx;
  keyfeed_old[1] = r.es;
  Request(0x25, 0x16).dx = Near(reinterpret_cast<const void*>(keyfeed_handler));
  Call(0x21);
}

constexpr uint16_t kBiosData = 0x40;
constexpr uint16_t kRowsLessOne = 0x84;

// The tail's word, told by its first letter.
bool TailSays(uint8_t letter) {
  return far_read8(psp_segment, 0x80) >= 2 && far_read8(psp_segment, 0x82) == letter;
}

// int 10h AX=1112h: the 8x8 font, so 50 rows on a VGA; the BIOS sets its
// rows byte to 49. Mode 3 takes it back to 25.
void SetFiftyRows() {
  Request(0x11, 0x12).bx = 0;
  Call(0x10);
}

void SetMode(uint8_t mode) {
  Request(0x00, mode);
  Call(0x10);
}

// The rows byte at zero, but for the BIOS's own scroll calls.
void ZeroRowsByte() {
  rowsfeed_rows = far_read8(kBiosData, kRowsLessOne);
  Registers& r = Ask(0x21, 0x35, 0x10);
  rowsfeed_old[0] = r.bx;
  rowsfeed_old[1] = r.es;
  Request(0x25, 0x10).dx = Near(reinterpret_cast<const void*>(rowsfeed_handler));
  Call(0x21);
  far_write16(kBiosData, kRowsLessOne, far_read8(kBiosData, kRowsLessOne + 1) << 8);
}

void RestoreRowsByte() {
  Registers& r = Request(0x25, 0x10);
  r.dx = rowsfeed_old[0];
  r.ds = rowsfeed_old[1];
  Call(0x21);
  far_write16(kBiosData, kRowsLessOne,
              rowsfeed_rows | (far_read8(kBiosData, kRowsLessOne + 1) << 8));
}

void UnhookKeyboard() {
  Registers& r = Request(0x25, 0x16);
  r.dx = keyfeed_old[0];
  r.ds = keyfeed_old[1];
  Call(0x21);
}

uint8_t cells[2 * 132 * 60];

void DumpScreen(uint8_t status) {
  Registers& mode = Ask(0x10, 0x0F);
  uint8_t columns = mode.ah;
  uint16_t segment = (mode.al & 0x7F) == 7 ? 0xB000 : 0xB800;
  uint8_t rowsLessOne = static_cast<uint8_t>(far_read8(0x40, 0x84));
  uint8_t rows = rowsLessOne ? rowsLessOne + 1 : 25;
  Registers& cursor = Ask(0x10, 0x03);
  uint8_t header[5] = {columns, rows, cursor.dh,
                       cursor.dl, status};
  uint16_t size = columns * rows * 2;
  if (size > sizeof cells) size = sizeof cells;
  for (uint16_t i = 0; i < size; ++i) cells[i] = static_cast<uint8_t>(far_read8(segment, i));
  sys::Opened screen = sys::Create("SCREEN.BIN");
  if (!screen.status.ok()) return;
  sys::Write(screen.handle, header, sizeof header);
  sys::Write(screen.handle, cells, size);
  sys::Close(screen.handle);
}

void DumpCursors(uint16_t before, uint16_t after, bool breakAfter) {
  uint16_t shapes[3] = {before, after, breakAfter};
  sys::Opened file = sys::Create("CURSOR.BIN");
  if (!file.status.ok()) return;
  sys::Write(file.handle, shapes, sizeof shapes);
  sys::Write(file.handle, keyfeed_cursors, keyfeed_noted);
  sys::Close(file.handle);
}

// The VGA BIOS font: int 10h AX=1130h BH=06h gives its address in ES:BP.
void DumpFont() {
  Request(0x11, 0x30).bx = 0x0600;
  Registers& r = Call(0x10);
  uint16_t segment = r.es;
  uint16_t offset = r.bp;
  for (uint16_t i = 0; i < 4096; ++i) cells[i] = static_cast<uint8_t>(far_read8(segment, offset + i));
  sys::Opened font = sys::Create("FONT.BIN");
  if (!font.status.ok()) return;
  sys::Write(font.handle, cells, 4096);
  sys::Close(font.handle);
}

}  // namespace

extern "C" void dos_main() {
  bool zero = TailSays('Z');
  bool fifty = TailSays('F');
  bool mono = TailSays('M');
  bool systemBreak = sys::GetBreakFlag();
  LoadKeys();
  HookKeyboard();
  if (zero) ZeroRowsByte();
  if (fifty) SetFiftyRows();
  if (mono) SetMode(7);
  if (TailSays('B')) sys::SetBreakFlag(true);
  uint16_t shape = Ask(0x10, 0x03).cx;
  sys::ReleaseMemory();
  static constexpr uint8_t kNoTail[] = {0, '\r'};
  sys::Status status = sys::Execute("C:\\KORVANUS.COM", kNoTail);
  sys::ReclaimMemory();  // nothing of ours lies beyond what was kept
  uint8_t exitStatus = status.ok() ? Ask(0x21, 0x4D).al : 0xFF;
  UnhookKeyboard();
  DumpCursors(shape, Ask(0x10, 0x03).cx, sys::GetBreakFlag());
  DumpScreen(exitStatus);  // rows as the program took them: 25 for a zero byte
  if (zero) RestoreRowsByte();
  if (fifty || mono) SetMode(3);
  sys::SetBreakFlag(systemBreak);
  DumpFont();
  sys::Terminate(0);
}
