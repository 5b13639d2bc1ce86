#include "machine.h"

Registers registers;

[[gnu::noinline]] Registers& Request(uint8_t ah, uint8_t al) {
  registers = {};
  registers.ah = ah;
  registers.al = al;
  registers.ds = registers.es = psp_segment;
  return registers;
}

[[gnu::noinline]] Registers& Call(uint8_t number) {
  dos_interrupt(number);
  return registers;
}

Registers& Ask(uint8_t number, uint8_t ah, uint8_t al) {
  Request(ah, al);
  return Call(number);
}
