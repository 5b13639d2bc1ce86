/*
 * Clears and refills one shared register set, so an answer lasts only until the next request.
 */
#include "machine.h"

Registers registers;

[[gnu::noinline]] Registers& RequestAx(uint16_t ax) {
  registers = {};
  registers.ax = ax;
  registers.ds = registers.es = psp_segment;
  return registers;
}

[[gnu::noinline]] Registers& Call(uint8_t number) {
  dos_interrupt(number);
  return registers;
}

[[gnu::noinline]] Registers& AskNumberAx(uint32_t numberAx) {
  RequestAx(static_cast<uint16_t>(numberAx));
  // 0x210D00 gives AX 0D00h, then interrupt 21h.
  return Call(static_cast<uint8_t>(numberAx >> 16));
}
