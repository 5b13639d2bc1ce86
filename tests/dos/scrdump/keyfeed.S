# Test only: an int 16h hook that answers the keyboard calls from a script of
# BIOS key codes. The code FFFFh is a gap: a peek reports no key there, so
# that a program's "discard typed keys" stops at it, and only a read goes
# past it, as to a key typed later. Peeks never consume it: a real kernel
# peeks at the keyboard by itself while it writes to the console.
        .code16

        .section .bss.keyfeed, "aw", @nobits
        .globl keyfeed_keys, keyfeed_end, keyfeed_old
keyfeed_keys:   .skip 512
keyfeed_end:    .skip 2         # bytes of keys in use
keyfeed_at:     .skip 2
keyfeed_old:    .skip 4

        .section .text.keyfeed, "ax"
        .globl keyfeed_handler
keyfeed_handler:
        cmpb    $0x00, %ah
        je      .Lread
        cmpb    $0x10, %ah
        je      .Lread
        cmpb    $0x01, %ah
        je      .Lpeek
        cmpb    $0x11, %ah
        je      .Lpeek
        ljmp    *%cs:keyfeed_old

.Lread:
        pushw   %bx
        movw    %cs:keyfeed_at, %bx
.Lnext:
        cmpw    %cs:keyfeed_end, %bx
        jae     .Lread_bios
        movw    %cs:keyfeed_keys(%bx), %ax
        addw    $2, %bx
        cmpw    $0xffff, %ax
        je      .Lnext
        movw    %bx, %cs:keyfeed_at
        popw    %bx
        iret
.Lread_bios:
        popw    %bx
        xorw    %ax, %ax
        ljmp    *%cs:keyfeed_old

.Lpeek:
        pushw   %bx
        movw    %cs:keyfeed_at, %bx
        cmpw    %cs:keyfeed_end, %bx
        jae     .Lpeek_bios
        movw    %cs:keyfeed_keys(%bx), %ax
        cmpw    $0xffff, %ax
        jne     .Lpeek_key
        popw    %bx
        pushw   %bp
        movw    %sp, %bp
        orw     $0x40, 6(%bp)           # ZF set in the flags IRET restores
        popw    %bp
        iret
.Lpeek_key:
        popw    %bx
        pushw   %bp
        movw    %sp, %bp
        andw    $0xffbf, 6(%bp)
        popw    %bp
        iret
.Lpeek_bios:
        popw    %bx
        movw    $0x0100, %ax
        ljmp    *%cs:keyfeed_old
