// The sieve's global state: one instance, private to the sieve's sources
// (and to its tests, which inspect it).
#ifndef TOVRIK_SIEVE_STATE_H
#define TOVRIK_SIEVE_STATE_H

#include <stdint.h>

#include "params.h"

// Words of a sieve bit array; the last word holds only SIEVE_SIZE mod 32
// meaningful bits.
#define SIEVE_WORDS ((SIEVE_SIZE + 31) / 32)
// Bytes that hold bits 0 .. SIEVE_SIZE - 1.
#define SIEVE_BYTES ((SIEVE_SIZE + 7) / 8)

struct byte_bits {
  int32_t position[8];  // the set bits of the byte value, ascending, then zeros
  int32_t count;
};

struct sieve_state {
  int32_t prime_table[PRIME_TABLE_SIZE];
  int32_t k_init[PRIME_TABLE_SIZE];
  uint32_t *sieve_bits;     // the block being read out
  uint32_t *sieve_pattern;  // the class's block template (13, 17, 19, 23 applied)
  int32_t sieve_next_bit;   // next unread bit; SIEVE_SIZE: the block is used up
  uint32_t bit_set_mask[32];
  uint32_t bit_clear_mask[32];
  byte_bits byte_bit_positions[256];
};

extern sieve_state sieve;

// The two sieving steps of a new block after the template copy, apart so
// that benchmarks can time them on their own.
void sieve_short_strides(uint32_t *bits);
void sieve_long_strides(uint32_t *bits, int sieve_primes);

#endif
