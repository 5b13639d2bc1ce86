# Start-up of a .COM program: refuse pre-386 processors (the compiled code
# uses 32-bit instructions), clear the BSS, move the stack into the program's
# own memory and run dos_main. With CORE_TEXTS (a program of the core), the
# out-of-memory report takes its texts from the core's failure report.
        .code16
        .section .startup, "ax"
        .globl _start
_start:
        jmp     check_machine

# Back from the checks, which ran on the stack DOS set up.
run:
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %cs, psp_segment
        movw    $__stack_top, %sp
        movzwl  %sp, %esp
        calll   dos_main
        movw    $0x4c00, %ax
        int     $0x21

# Needed only before the program's own stack is in use: the linker script
# puts this in the stack's deep end, which the stack may overwrite later.
        .section .start_up_only, "ax"
check_machine:
        # An 8086 keeps FLAGS bits 12-15 set, a 286 in real mode keeps them clear.
        pushfw
        popw    %ax
        movw    %ax, %cx
        andw    $0x0fff, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xf000, %ax
        cmpw    $0xf000, %ax
        je      .Lnot386
        movw    %cx, %ax
        orw     $0xf000, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        testw   $0xf000, %ax
        jz      .Lnot386
        pushw   %cx
        popfw

        # The block DOS gave must hold the BSS, the stack and the buffers
        # used between commands: a smaller one would be overrun, so the run
        # ends at once with the out-of-memory report (PSP:0002 holds the
        # segment beyond the block).
        movw    %cs, %ax
        movw    0x02, %bx
        subw    %ax, %bx
        cmpw    $__reclaimable_paragraphs, %bx
        jb      .Lno_memory
        jmp     run

.Lno_memory:
        cld
        movw    $.Lplace, %di           # the place goes into the report's tail
        movw    %cs, %ax
        call    .Lhex_word
        incw    %di
        movw    $.Lno_memory, %ax
        call    .Lhex_word
#ifdef CORE_TEXTS
        # Built as the core's failure report: its line end, the failure
        # table's first text, the middle that report prints, the place.
        movw    $.Lline_end, %si
        call    .Lprint
        movw    $failure_table+1, %si
        call    .Lprint
        movw    $report_middle, %si
        call    .Lprint
        movw    $.Lplace, %si
        call    .Lprint
#else
        movw    $.Lout_of_memory, %dx
        movb    $0x09, %ah
        int     $0x21
#endif
        movw    $0x4c00, %ax
        int     $0x21

#ifdef CORE_TEXTS
# Writes the text at DS:SI up to its zero byte to standard output.
.Lprint:
        lodsb
        testb   %al, %al
        jz      1f
        movb    %al, %dl
        movb    $0x02, %ah
        int     $0x21
        jmp     .Lprint
1:      ret
#endif

# Stores AX as four hexadecimal digits at ES:DI.
.Lhex_word:
        movw    $4, %cx
1:      rolw    $4, %ax
        pushw   %ax
        andb    $0x0f, %al
        addb    $0x90, %al              # 0-9 and A-F in four instructions
        daa
        adcb    $0x40, %al
        daa
        stosb
        popw    %ax
        loop    1b
        ret

.Lnot386:
        movw    $.Lneed386, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21
#ifdef CORE_TEXTS
.Lplace:
        .ascii  "0000:0000"
.Lline_end:
        .asciz  "\r\n"
#else
.Lout_of_memory:
        .ascii  "\r\nOut of memory in line No line number in module KORVANUS at address "
.Lplace:
        .ascii  "0000:0000\r\n$"
#endif
.Lneed386:
        .ascii  "This program needs an 80386 or later.\r\n$"
