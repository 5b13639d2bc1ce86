# The only code that touches the machine below C++: one wrapper that issues
# every interrupt, the critical-error handler, and reads and writes of memory
# outside the program's segment.
        .code16

        .section .bss.machine, "aw", @nobits
        .globl psp_segment
psp_segment:            .skip 2
saved_esp:              .skip 4
registers_at:           .skip 4
far_target:             .skip 4
result:                 .skip 20        # ax bx cx dx si di bp ds es flags

        .globl critical_error
critical_error:         .skip 1         # as sys::CriticalError

        .section .text.machine, "ax"

# extern "C" void dos_interrupt(uint32_t number, Registers* registers)
# Registers: ax bx cx dx si di bp ds es flags, 2 bytes each.
# The call is made as INT does it, through the vector table; any register
# may come back changed, SS:ESP included (load and execute), so the results
# are kept through CS and the C invariants are put back afterwards.
        .globl dos_interrupt
dos_interrupt:
        pushal
        pushw   %ds
        pushw   %es
        movl    %esp, saved_esp
        movzbl  40(%esp), %eax
        shll    $2, %eax
        xorw    %bx, %bx
        movw    %bx, %fs
        movl    %fs:(%eax), %eax
        movl    %eax, far_target
        movl    44(%esp), %esi
        movl    %esi, registers_at
        movw    0(%esi), %ax
        movw    2(%esi), %bx
        movw    4(%esi), %cx
        movw    6(%esi), %dx
        movw    10(%esi), %di
        movw    12(%esi), %bp
        movw    16(%esi), %es
        pushw   14(%esi)
        movw    8(%esi), %si
        popw    %ds
        pushfw
        lcallw  *%cs:far_target
        movw    %ax, %cs:result
        lahf
        movb    %ah, %cs:result+18
        movb    $0, %cs:result+19
        movw    %bx, %cs:result+2
        movw    %cx, %cs:result+4
        movw    %dx, %cs:result+6
        movw    %si, %cs:result+8
        movw    %di, %cs:result+10
        movw    %bp, %cs:result+12
        movw    %ds, %cs:result+14
        movw    %es, %cs:result+16
        movw    %cs, %ax
        movw    %ax, %ss
        movl    %cs:saved_esp, %esp
        movw    %ax, %ds
        movw    %ax, %es
        cld
        movl    registers_at, %edi
        movl    $result, %esi
        movl    $20, %ecx
        addr32 rep movsb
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
