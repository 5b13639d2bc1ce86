# Test only: an int 21h hook for PROBE RUN. When a program ends (AH=4Ch),
# it counts the handles beyond the five standard ones that the program's
# handle table still holds, into exithook_open, and passes the request on.
# The last program to end before the run returns is the one the probe ran.
# And the interrupt issued with the high half of ESP set, as a 32-bit
# program before may leave it: DOS loads only SP for the program it starts.
        .code16

        .section .bss.exithook, "aw", @nobits
        .globl exithook_old, exithook_open
exithook_old:   .skip 4
exithook_open:  .skip 2
whole_esp:      .skip 4

        .section .text.exithook, "ax"
        .globl exithook_handler
exithook_handler:
        cmpb    $0x4c, %ah
        je      1f
        ljmp    *%cs:exithook_old
1:      pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %si
        pushw   %ds
        pushw   %es
        movb    $0x62, %ah              # the PSP of the program that ends
        pushfw
        lcall   *%cs:exithook_old
        movw    %bx, %ds
        movw    0x32, %cx               # the size of its handle table
        lesw    0x34, %si               # and where the table is
        xorw    %bx, %bx
        subw    $5, %cx
        jbe     3f
        addw    $5, %si
2:      cmpb    $0xff, %es:(%si)
        je      4f
        incw    %bx
4:      incw    %si
        loop    2b
3:      movw    %bx, %cs:exithook_open
        popw    %es
        popw    %ds
        popw    %si
        popw    %cx
        popw    %bx
        popw    %ax
        ljmp    *%cs:exithook_old

# extern "C" void high_esp_interrupt(uint32_t number), as dos_interrupt,
# which addresses nothing through ESP.
        .globl high_esp_interrupt
high_esp_interrupt:
        movl    %esp, %cs:whole_esp
        orl     $0x5a5a0000, %esp
        calll   dos_interrupt
        movl    %cs:whole_esp, %esp
        retl
