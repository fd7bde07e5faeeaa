/* The installer's soundtrack, carried in read-only data. soundtrack_bytes()
   reads the two symbols below; the size is computed by the assembler so the
   program always agrees with the committed file. */
    .section .rodata.zox_soundtrack, "a", @progbits
    .balign 16
    .globl zox_soundtrack_begin
    .type zox_soundtrack_begin, @object
zox_soundtrack_begin:
    .incbin "installer/ui/assets/soundtrack.mp3"
zox_soundtrack_end:
    .size zox_soundtrack_begin, zox_soundtrack_end - zox_soundtrack_begin
    .balign 8
    .globl zox_soundtrack_size
    .type zox_soundtrack_size, @object
zox_soundtrack_size:
    .quad zox_soundtrack_end - zox_soundtrack_begin
    .size zox_soundtrack_size, 8

    .section .note.GNU-stack, "", @progbits
