// What start.S and machine.S provide to the C++ side of the DOS platform.
#pragma once

#include <cstdint>

// The registers an interrupt takes and gives, by their names and halves;
// the first eight words in the order of the 16-bit POPA (the stack
// pointer's word unused), so that one instruction loads them.
struct Registers {
  uint16_t di, si, bp, unusedSp;
  union { uint16_t bx; struct { uint8_t bl, bh; }; };
  union { uint16_t dx; struct { uint8_t dl, dh; }; };
  union { uint16_t cx; struct { uint8_t cl, ch; }; };
  union { uint16_t ax; struct { uint8_t al, ah; }; };
  uint16_t ds, es, flags;
} __attribute__((packed));

constexpr uint16_t kCarryFlag = 0x01;
constexpr uint16_t kZeroFlag = 0x40;

extern "C" {
// Issues interrupt number (in EAX) with `registers` (below), which it also
// answers in.
__attribute__((regparm(1))) void dos_interrupt(uint32_t number);
void critical_handler();
// Arguments in registers (EAX, EDX, ECX), as the C++ side passes them.
__attribute__((regparm(3))) uint32_t far_read8(uint32_t segment, uint32_t offset);
__attribute__((regparm(3))) void far_write16(uint32_t segment, uint32_t offset, uint32_t value);

extern uint16_t psp_segment;
// What the handler saw, laid out as sys::CriticalError: bit 0 raised, bits
// 1-6 the driver's code, bit 7 a character device.
extern volatile uint8_t critical_error;

// From the linker script, both on paragraph bounds: the end of what the
// program keeps while a child runs (its stack included), and the end of the
// buffers it needs only between commands; and the same counted in
// paragraphs (from the PSP), as the symbols' addresses.
extern char __memory_end[];
extern char __reclaimable_end[];
extern char __memory_paragraphs[];
extern char __reclaimable_paragraphs[];
}

// Every DOS program's requests go through one set of registers.
extern Registers registers;

// Starts a request: AX as given, DS and ES on the program's segment, every
// other register 0 (nothing of the last answer).
Registers& RequestAx(uint16_t ax);
// Issues the request as prepared; the answer comes back in the same registers.
Registers& Call(uint8_t number);
// Both at once, for a request of AX alone: the number above AX.
Registers& AskNumberAx(uint32_t numberAx);

// The same by halves. Packed here, the halves of a constant request reach
// the call as one constant, which the 16-bit code loads in one instruction.
inline Registers& Request(uint8_t ah, uint8_t al = 0) {
  return RequestAx(static_cast<uint16_t>(ah << 8 | al));
}
inline Registers& Ask(uint8_t number, uint8_t ah, uint8_t al = 0) {
  return AskNumberAx(static_cast<uint32_t>(number) << 16 | ah << 8 | al);
}

inline bool Refused(const Registers& r) { return r.flags & kCarryFlag; }

inline uint16_t Near(const void* pointer) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}
