/* Linker script of the relocatable link that makes an app package.
 *
 * The loader wants exactly one .text, at address 0, with e_entry an offset into it, and takes
 * every allocated section it finds; so each kind of input section is gathered into one output
 * section, and what the package must not carry is dropped. Anything else (.ARM.exidx, an
 * init array) is left as an orphan section on purpose: the package check then names it.
 *
 * A relocatable link keeps COMDAT groups (the code of inline functions, templates) apart as
 * sections of their own unless told otherwise; the loader would see code outside .text.
 */
FORCE_GROUP_ALLOCATION

SECTIONS
{
    .text 0x00000000 :
    {
        *(.text .text.* .gnu.linkonce.t.*)
    }
    .rodata :
    {
        *(.rodata .rodata.* .gnu.linkonce.r.*)
    }
    .data :
    {
        *(.data .data.* .gnu.linkonce.d.*)
    }
    .bss :
    {
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
    }
    /DISCARD/ :
    {
        *(.comment)
        *(.note.GNU-stack)
    }
}
