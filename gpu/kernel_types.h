// The multi-word integers of the kernel parameters: limbs of unsigned 32-bit
// words, least significant first. int72 and int144 hold 24-bit limbs (the
// top 8 bits of each word are zero); int96 and int192 hold 32-bit limbs.
#ifndef TOVRIK_KERNEL_TYPES_H
#define TOVRIK_KERNEL_TYPES_H

struct int72 {
  unsigned int d0, d1, d2;
};

struct int144 {
  unsigned int d0, d1, d2, d3, d4, d5;
};

struct int96 {
  unsigned int d0, d1, d2;
};

struct int192 {
  unsigned int d0, d1, d2, d3, d4, d5;
};

#endif
