/* A .COM program: one segment, loaded at offset 100h behind the PSP. The
   BSS and the stack follow the file's bytes; together they are the memory the
   program keeps while a child runs. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
STACK_SIZE = 0x700;  /* the deepest call chain needs about 1.2 KiB, interrupts the rest */

SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  . = ALIGN(2);
  __bss_start = .;
  .bss (NOLOAD) : { *(EXCLUDE_FILE(*command.cpp.o *reply.cpp.o) .bss
                      EXCLUDE_FILE(*command.cpp.o *reply.cpp.o) .bss.* COMMON) }
  . = ALIGN(2);
  __bss_end = .;
  . = . + STACK_SIZE;
  __stack_top = .;
  . = ALIGN(16);
  __memory_end = .;
  /* Buffers used only between commands, released while a child runs: the
     result file's read block (all the BSS of command.cpp) and the reply
     line (all the BSS of reply.cpp). */
  .reclaimable (NOLOAD) : { *command.cpp.o(.bss .bss.*) *reply.cpp.o(.bss .bss.*) }
  . = ALIGN(16);
  __reclaimable_end = .;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are never run")
ASSERT(__reclaimable_end <= 0xFF00, "the program does not fit its segment")
ASSERT(SIZEOF(.reclaimable) == 0 || SIZEOF(.reclaimable) == 4096 + 268,
       "only the result block and the reply line may be given back during commands")
