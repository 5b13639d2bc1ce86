# The only code that touches the machine below C++: one wrapper that issues
# every interrupt, the critical-error handler, and reads and writes of memory
# outside the program's segment.
        .code16

        .section .bss.machine, "aw", @nobits
        .globl psp_segment
psp_segment:            .skip 2
saved_esp:              .skip 4
far_target:             .skip 4

        .globl critical_error
critical_error:         .skip 1         # as sys::CriticalError

        .section .text.machine, "ax"

# extern "C" void dos_interrupt(uint32_t number), the number in EAX, with
# the registers the C++ side keeps in `registers`: di si bp (sp) bx dx cx ax
# as POPA takes them, then ds es flags, 2 bytes each. The call is made as INT does it,
# through the vector table; any register may come back changed, SS:ESP
# included (load and execute), so the first results are stored through CS,
# the C invariants are put back, and the rest is stored from the stack.
        .globl dos_interrupt
dos_interrupt:
        pushal
        pushw   %ds
        pushw   %es
        movl    %esp, saved_esp
        movzbl  %al, %eax
        shll    $2, %eax
        xorw    %bx, %bx
        movw    %bx, %fs
        movl    %fs:(%eax), %eax
        movl    %eax, far_target
        subw    $16, %sp                # the POPA words, copied onto the stack
        movw    %sp, %di
        movw    $registers, %si
        movw    $8, %cx
        rep movsw
        popaw
        movw    registers+18, %es
        movw    registers+16, %ds
        pushfw
        lcallw  *%cs:far_target
        movw    %ax, %cs:registers+14
        lahf
        movb    %ah, %cs:registers+20   # the high byte stays 0, as Request left it
        movw    %ds, %cs:registers+16
        movw    %es, %cs:registers+18
        movw    %cs, %ax
        movw    %ax, %ss
        movl    %cs:saved_esp, %esp
        movw    %ax, %ds
        movw    %ax, %es
        cld
        pushaw                          # all but AX (stored above) go back
        movw    %sp, %si
        movw    $registers, %di
        movw    $7, %cx
        rep movsw
        movl    saved_esp, %esp
        popw    %es
        popw    %ds
        popal
        retl

# The int 24h handler: notes what failed and answers "fail", so that the
# interrupted request returns with an error instead of asking the user.
        .globl critical_handler
critical_handler:
        pushw   %bx
        xorb    %bl, %bl
        testb   $0x80, %ah
        jz      1f
        pushw   %ds
        movw    %bp, %ds
        testb   $0x80, 5(%si)           # device attribute bit 15: character device
        popw    %ds
        jz      1f
        movb    $0x80, %bl              # bit 7: a character device
1:      movw    %di, %ax
        andb    $0x3f, %al
        shlb    $1, %al                 # bits 1-6: the driver's code
        orb     $1, %al                 # bit 0: raised
        orb     %bl, %al
        movb    %al, %cs:critical_error
        popw    %bx
        movb    $3, %al
        iret

# extern "C" uint32_t far_read8(uint32_t segment, uint32_t offset), with the
# arguments in EAX and EDX
        .globl far_read8
far_read8:
        movw    %ax, %fs
        movzwl  %dx, %edx
        movzbl  %fs:(%edx), %eax
        retl

# extern "C" void far_write16(uint32_t segment, uint32_t offset, uint32_t value),
# with the arguments in EAX, EDX and ECX
        .globl far_write16
far_write16:
        movw    %ax, %fs
        movzwl  %dx, %edx
        movw    %cx, %fs:(%edx)
        retl
