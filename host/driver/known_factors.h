// The self-test's table of known factors q = 2*k*exp + 1 of 2^exp - 1.
#ifndef TOVRIK_KNOWN_FACTORS_H
#define TOVRIK_KNOWN_FACTORS_H

#include <stdint.h>

struct known_factor {
  unsigned int exp;
  int bit_min;  // 2^bit_min <= q < 2^(bit_min + 1)
  uint64_t k;
};

extern const known_factor known_factors[];
extern const int known_factor_count;

#endif
