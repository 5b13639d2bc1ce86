# Start-up of a .COM program: refuse pre-386 processors (the compiled code
# uses 32-bit instructions), clear the BSS, move the stack into the program's
# own memory and run dos_main.
        .code16
        .section .startup, "ax"
        .globl _start
_start:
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

.Lnot386:
        movw    $.Lneed386, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21
.Lneed386:
        .ascii  "This program needs an 80386 or later.\r\n$"
