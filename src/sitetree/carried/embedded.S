/* The site pack, placed as it is in the read-only data of the executable: nothing is copied at start-up,
   and pages are read from the executable file on first use. CORVANE_SITE_PACK is the path of the pack
   file as a quoted string. */
#if defined(_WIN32)
    .section .rdata,"dr"
#else
    .section .rodata.corvane_site,"a",@progbits
#endif
    .balign 64
    .globl corvane_site_pack
corvane_site_pack:
    .incbin CORVANE_SITE_PACK
    .globl corvane_site_pack_end
corvane_site_pack_end:
    .byte 0

#if !defined(_WIN32)
    .type corvane_site_pack, @object
    .size corvane_site_pack, corvane_site_pack_end - corvane_site_pack
    .section .note.GNU-stack,"",@progbits
#endif
