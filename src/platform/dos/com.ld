/* A .COM program: one segment, loaded at offset 100h behind the PSP. The
   stack (over the file's last bytes) and the BSS follow; together they are
   the memory the program keeps while a child runs. */
/* Linked as ELF (so that strings are merged), then copied out as bytes. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)
/* Each program may set its own stack size (--defsym); the others get 2 KiB. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x800;

SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  /* The stack's deep end holds what is needed only at start (start.S's
     checks, which run on the stack DOS set up): once the program's own
     stack is in use, it may grow over them. */
  . = ALIGN(2);
  __stack_bottom = .;
  .start_up_only : { KEEP(*(.start_up_only)) }
  __start_up_only_end = .;
  . = __stack_bottom + STACK_SIZE;
  __stack_top = .;
  __bss_start = .;
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  . = ALIGN(2);
  __bss_end = .;
  . = ALIGN(16);
  __memory_end = .;
  __memory_paragraphs = __memory_end >> 4;
  /* Buffers the core marks as needed only between commands: released while
     a child runs, taken back before they are used again. */
  .reclaimable (NOLOAD) : { *(.between_commands) }
  . = ALIGN(16);
  __reclaimable_end = .;
  __reclaimable_paragraphs = __reclaimable_end >> 4;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are never run")
ASSERT(__start_up_only_end - __stack_bottom <= STACK_SIZE / 2,
       "the start-up code takes more than half the stack")
ASSERT(__reclaimable_end <= 0xFF00, "the program does not fit its segment")
