// Test only: SCRDUMP.COM runs C:\KORVANUS.COM on the console, its keys
// taken from KEYS.BIN (BIOS key codes, FFFFh a gap), and afterwards writes
// SCREEN.BIN: columns, rows, cursor row, cursor column, exit status, then
// every cell of the text display (character, attribute); and FONT.BIN, the
// display's 8x16 character shapes, for pictures of the screen.
#include "machine.h"
#include "platform.h"

extern "C" {
void keyfeed_handler();
extern uint8_t keyfeed_keys[512];
extern uint16_t keyfeed_end;
extern uint16_t keyfeed_old[2];
}

namespace {

Registers registers;

Registers& Interrupt(uint8_t number, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0,
                     uint16_t dx = 0, uint16_t ds = 0) {
  registers = {};
  registers.ax = ax;
  registers.bx = bx;
  registers.cx = cx;
  registers.dx = dx;
  registers.ds = ds ? ds : psp_segment;
  registers.es = psp_segment;
  dos_interrupt(number, &registers);
  return registers;
}

uint16_t Near(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

void LoadKeys() {
  sys::Handle handle = 0;
  if (!sys::Open("KEYS.BIN", sys::Access::Read, &handle).ok()) return;
  sys::Read(handle, keyfeed_keys, sizeof keyfeed_keys, &keyfeed_end);
  sys::Close(handle);
}

void HookKeyboard() {
  Registers& r = Interrupt(0x21, 0x3516);
  keyfeed_old[0] = r.bx;
  keyfeed_old[1] = r.es;
  Interrupt(0x21, 0x2516, 0, 0, Near(reinterpret_cast<const void*>(keyfeed_handler)));
}

void UnhookKeyboard() {
  Interrupt(0x21, 0x2516, 0, 0, keyfeed_old[0], keyfeed_old[1]);
}

uint8_t cells[2 * 132 * 60];

void DumpScreen(uint8_t status) {
  Registers& mode = Interrupt(0x10, 0x0F00);
  uint8_t columns = mode.ah;
  uint16_t segment = (mode.al & 0x7F) == 7 ? 0xB000 : 0xB800;
  uint8_t rowsLessOne = static_cast<uint8_t>(far_read8(0x40, 0x84));
  uint8_t rows = rowsLessOne ? rowsLessOne + 1 : 25;
  Registers& cursor = Interrupt(0x10, 0x0300);
  uint8_t header[5] = {columns, rows, cursor.dh,
                       cursor.dl, status};
  uint16_t size = columns * rows * 2;
  if (size > sizeof cells) size = sizeof cells;
  for (uint16_t i = 0; i < size; ++i) cells[i] = static_cast<uint8_t>(far_read8(segment, i));
  sys::Handle handle = 0;
  if (!sys::Create("SCREEN.BIN", &handle).ok()) return;
  uint16_t done = 0;
  sys::Write(handle, header, sizeof header, &done);
  sys::Write(handle, cells, size, &done);
  sys::Close(handle);
}

// The VGA BIOS font: int 10h AX=1130h BH=06h gives its address in ES:BP.
void DumpFont() {
  Registers& r = Interrupt(0x10, 0x1130, 0x0600);
  uint16_t segment = r.es;
  uint16_t offset = r.bp;
  for (uint16_t i = 0; i < 4096; ++i) cells[i] = static_cast<uint8_t>(far_read8(segment, offset + i));
  sys::Handle handle = 0;
  if (!sys::Create("FONT.BIN", &handle).ok()) return;
  uint16_t done = 0;
  sys::Write(handle, cells, 4096, &done);
  sys::Close(handle);
}

}  // namespace

extern "C" void dos_main() {
  LoadKeys();
  HookKeyboard();
  sys::ReleaseMemory();
  sys::Status status = sys::Execute("C:\\KORVANUS.COM", "", 0);
  sys::ReclaimMemory();  // nothing of ours lies beyond what was kept
  uint8_t exitStatus = status.ok() ? Interrupt(0x21, 0x4D00).al : 0xFF;
  UnhookKeyboard();
  DumpScreen(exitStatus);
  DumpFont();
  sys::Terminate(0);
}
