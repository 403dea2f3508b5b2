// The multi-word integers of the kernel parameters: limbs of unsigned 32-bit
// words, least significant first. int72 and int144 hold 24-bit limbs (the
// top 8 bits of each word are zero); int96 and int192 hold 32-bit limbs.
//
// The same structs in CUDA C++, host C++ and OpenCL C (a typedef each, so
// that C names them without `struct`): words of 32 bits with no padding, so
// that a launch's by-value copy has one layout in every language.
#ifndef TOVRIK_KERNEL_TYPES_H
#define TOVRIK_KERNEL_TYPES_H

typedef struct int72 {
  unsigned int d0, d1, d2;
} int72;

typedef struct int144 {
  unsigned int d0, d1, d2, d3, d4, d5;
} int144;

typedef struct int96 {
  unsigned int d0, d1, d2;
} int96;

typedef struct int192 {
  unsigned int d0, d1, d2, d3, d4, d5;
} int192;

#endif
