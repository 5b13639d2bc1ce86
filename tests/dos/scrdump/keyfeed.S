# Test only: an int 16h hook that answers the keyboard calls from a script of
# BIOS key codes. The code FFFFh is a gap: a peek reports no key there, so
# that a program's "discard typed keys" stops at it, and only a read goes
# past it, as to a key typed later. Peeks never consume it: a real kernel
# peeks at the keyboard by itself while it writes to the console. Each read
# of a scripted key notes the cursor as the BIOS has it then, its shape (CX)
# and its place (DX), and DOS's Ctrl+Break checking flag (int 21h AX=3300h,
# a call DOS answers even from within itself): six bytes in keyfeed_cursors.
        .code16

        .section .bss.keyfeed, "aw", @nobits
        .globl keyfeed_keys, keyfeed_end, keyfeed_old, keyfeed_cursors, keyfeed_noted
keyfeed_keys:   .skip 512
keyfeed_end:    .skip 2         # bytes of keys in use
keyfeed_at:     .skip 2
keyfeed_old:    .skip 4
keyfeed_cursors: .skip 1024
keyfeed_noted:  .skip 2         # bytes of keyfeed_cursors in use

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
        call    .Lnote_cursor
        iret

# The cursor's shape and place and the flag, noted while there is room; AX
# is kept.
.Lnote_cursor:
        pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %dx
        movb    $0x03, %ah
        xorb    %bh, %bh
        int     $0x10
        movw    %cs:keyfeed_noted, %bx
        cmpw    $1024 - 6, %bx
        ja      1f
        movw    %cx, %cs:keyfeed_cursors(%bx)
        movw    %dx, %cs:keyfeed_cursors+2(%bx)
        movw    $0x3300, %ax
        int     $0x21
        xorb    %dh, %dh
        movw    %dx, %cs:keyfeed_cursors+4(%bx)
        addw    $6, %bx
        movw    %bx, %cs:keyfeed_noted
1:      popw    %dx
        popw    %cx
        popw    %bx
        popw    %ax
        ret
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

# A display whose BIOS keeps no count of rows (older cards leave the byte at
# 0040h:0084h at zero): with rowsfeed on, the byte reads 0 but for the BIOS's
# own scroll calls (int 10h AH=06h and 07h), which see the rows less one
# from rowsfeed_rows, as a BIOS that takes the window as given.
        .section .bss.rowsfeed, "aw", @nobits
        .globl rowsfeed_old, rowsfeed_rows
rowsfeed_old:   .skip 4
rowsfeed_rows:  .skip 2

        .section .text.rowsfeed, "ax"
        .globl rowsfeed_handler
rowsfeed_handler:
        cmpb    $0x06, %ah
        je      1f
        cmpb    $0x07, %ah
        je      1f
        ljmp    *%cs:rowsfeed_old
1:      pushw   %bx
        movb    %cs:rowsfeed_rows, %bl
        call    .Lset_rows
        popw    %bx
        pushfw
        lcall   *%cs:rowsfeed_old
        pushw   %bx
        xorb    %bl, %bl
        call    .Lset_rows
        popw    %bx
        iret

# The byte at 0040h:0084h set to BL.
.Lset_rows:
        pushw   %ds
        pushw   %ax
        movw    $0x40, %ax
        movw    %ax, %ds
        movb    %bl, 0x84
        popw    %ax
        popw    %ds
        ret
