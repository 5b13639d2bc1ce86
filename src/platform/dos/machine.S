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
result:                 .skip 34        # eax ebx ecx edx esi edi ebp ds es flags

        .globl critical_raised, critical_code, critical_character
critical_raised:        .skip 1
critical_code:          .skip 2
critical_character:     .skip 1

        .section .text.machine, "ax"

# extern "C" void dos_interrupt(uint32_t number, Registers* registers)
# Registers: eax ebx ecx edx esi edi ebp (4 bytes each), ds es flags (2 each).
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
        movl    0(%esi), %eax
        movl    4(%esi), %ebx
        movl    8(%esi), %ecx
        movl    12(%esi), %edx
        movl    20(%esi), %edi
        movl    24(%esi), %ebp
        movw    30(%esi), %es
        pushw   28(%esi)
        movl    16(%esi), %esi
        popw    %ds
        pushfw
        lcallw  *%cs:far_target
        movl    %eax, %cs:result
        lahf
        movb    %ah, %cs:result+32
        movb    $0, %cs:result+33
        movl    %ebx, %cs:result+4
        movl    %ecx, %cs:result+8
        movl    %edx, %cs:result+12
        movl    %esi, %cs:result+16
        movl    %edi, %cs:result+20
        movl    %ebp, %cs:result+24
        movw    %ds, %cs:result+28
        movw    %es, %cs:result+30
        movw    %cs, %ax
        movw    %ax, %ss
        movl    %cs:saved_esp, %esp
        movw    %ax, %ds
        movw    %ax, %es
        cld
        movl    registers_at, %edi
        movl    $result, %esi
        movl    $34, %ecx
        addr32 rep movsb
        popw    %es
        popw    %ds
        popal
        retl

# The int 24h handler: notes what failed and answers "fail", so that the
# interrupted request returns with an error instead of asking the user.
        .globl critical_handler
critical_handler:
        movb    $1, %cs:critical_raised
        movw    %di, %cs:critical_code
        movb    $0, %cs:critical_character
        testb   $0x80, %ah
        jz      1f
        pushw   %ds
        movw    %bp, %ds
        testb   $0x80, 5(%si)           # device attribute bit 15: character device
        popw    %ds
        jz      1f
        movb    $1, %cs:critical_character
1:      movb    $3, %al
        iret

# extern "C" uint32_t far_read8(uint32_t segment, uint32_t offset)
        .globl far_read8
far_read8:
        movw    4(%esp), %ax
        movw    %ax, %fs
        movzwl  8(%esp), %edx
        movzbl  %fs:(%edx), %eax
        retl

# extern "C" void far_write16(uint32_t segment, uint32_t offset, uint32_t value)
        .globl far_write16
far_write16:
        movw    4(%esp), %ax
        movw    %ax, %fs
        movzwl  8(%esp), %edx
        movw    12(%esp), %ax
        movw    %ax, %fs:(%edx)
        retl
