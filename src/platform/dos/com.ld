/* A .COM program: one segment, loaded at offset 100h behind the PSP. The
   BSS and the stack follow the file's bytes; together they are the memory the
   program keeps while a child runs. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
STACK_SIZE = 0xC00;

SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  . = ALIGN(2);
  __bss_start = .;
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  . = ALIGN(2);
  __bss_end = .;
  . = . + STACK_SIZE;
  __stack_top = .;
  . = ALIGN(16);
  __memory_end = .;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are never run")
ASSERT(__memory_end <= 0xFF00, "the program does not fit its segment")
