/*
 * Derives the numeric arguments of a launch: splitting the exponent, and spreading powers of two
 * and k over limbs.
 */
#include "gpu/kernel_args.h"

int exp_low_bits_for(unsigned int exp, int bit_min, int *start_exponent) {
  int n = 31;
  while (((exp >> n) & 1) == 0) n--;
  unsigned int e = 1;
  // With exp 1000 and bit_min 64 the prefixes run 1, 3, 7, 15, 31, 62, 125, so e is 125 and n is
  // 3.
  while (e < 20 || (int)e < bit_min) {
    n--;
    e = 2 * e + ((exp >> n) & 1);
  }
  *start_exponent = (int)e;
  return n;
}

int192 start_power_192(int e) {
  unsigned int w[6] = {0, 0, 0, 0, 0, 0};
  w[e / 32] = 1u << (e % 32);
  return int192{w[0], w[1], w[2], w[3], w[4], w[5]};
}

int144 start_power_144(int e) {
  unsigned int w[6] = {0, 0, 0, 0, 0, 0};
  w[e / 24] = 1u << (e % 24);
  return int144{w[0], w[1], w[2], w[3], w[4], w[5]};
}

int96 k_batch_96(uint64_t k) { return int96{(unsigned int)k, (unsigned int)(k >> 32), 0}; }

int72 k_batch_72(uint64_t k) {
  return int72{(unsigned int)(k & 0xFFFFFF), (unsigned int)((k >> 24) & 0xFFFFFF),
               (unsigned int)(k >> 48)};
}
