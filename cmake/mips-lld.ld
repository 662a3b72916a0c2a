/* Added to lld's own layout of the MIPS programs: what GNU ld leaves out of
   a MIPS executable by itself, the procedure descriptors of the objects
   (.pdr, about 180 KB of the stripped file) and their build attributes,
   which only a linker reads. */
SECTIONS {
  /DISCARD/ : { *(.pdr) *(.gnu.attributes) }
} INSERT AFTER .text;
