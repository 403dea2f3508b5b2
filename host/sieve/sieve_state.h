// The sieve's global state: one instance, private to the sieve's sources
// (and to its tests, which inspect it).
#ifndef TOVRIK_SIEVE_STATE_H
#define TOVRIK_SIEVE_STATE_H

#include <stdint.h>

#include "gpu/sieve_strikes.h"
#include "params.h"

// Words of a sieve bit array; the last word holds only SIEVE_SIZE mod 32
// meaningful bits.
#define SIEVE_WORDS ((SIEVE_SIZE + 31) / 32)
// Bytes that hold bits 0 .. SIEVE_SIZE - 1.
#define SIEVE_BYTES ((SIEVE_SIZE + 7) / 8)
// Words of a block's bit array as allocated: one spare word after the
// block's, which takes the strikes that fall past it (gpu/sieve_strikes.h).
#define SIEVE_ARRAY_WORDS (SIEVE_WORDS + 1)

struct byte_bits {
  int32_t position[8];  // the set bits of the byte value, ascending, then zeros
  int32_t count;
};

struct sieve_state {
  int32_t prime_table[PRIME_TABLE_SIZE];
  // floor(2^64 / p) of each table prime: a position's residue mod p by a
  // multiplication, for the first strikes of a block far into the class.
  uint64_t prime_reciprocal[PRIME_TABLE_SIZE];
  // The class's first strikes. The single-threaded sieve moves them on block
  // by block; the parallel sieve keeps them as they are for the whole class.
  int32_t k_init[PRIME_TABLE_SIZE];
  // Per exponent: 2*exp mod p and (2*exp*CLASS_COUNT)^-1 mod p for the first
  // start_inverse_count table primes, so that a class's first strike is a
  // product instead of a modular division.
  unsigned int start_exp;
  int start_inverse_count;
  int32_t start_exp_twice[PRIME_TABLE_SIZE];
  int32_t start_inverse[PRIME_TABLE_SIZE];
  uint32_t *sieve_bits;     // the block being read out (SIEVE_ARRAY_WORDS)
  uint32_t *sieve_pattern;  // the class's block template (13, 17, 19, 23 applied)
  int32_t sieve_next_bit;   // next unread bit; SIEVE_SIZE: the block is used up
  uint32_t bit_set_mask[32];
  uint32_t bit_clear_mask[32];
  byte_bits byte_bit_positions[256];
};

extern sieve_state sieve;

// x mod p for table prime p of index i, any 64-bit x: floor(x / p) by the
// product with floor(2^64 / p), which for odd p is at most one short.
static inline uint32_t sieve_mod_prime(uint64_t x, int i) {
  return sieve_mod_by_reciprocal(x, (uint32_t)sieve.prime_table[i], sieve.prime_reciprocal[i]);
}

// The two sieving steps of a new block after the template copy, apart so
// that benchmarks can time them on their own. offsets holds each prime's
// first strike in the block and is moved on to the next block.
void sieve_short_strides(uint32_t *bits, int32_t *offsets);
void sieve_long_strides(uint32_t *bits, int32_t *offsets, int sieve_primes);

// The surviving positions of a sieved block, ascending, into positions
// (room for SIEVE_DECODE_ROOM entries); returns their number.
#define SIEVE_DECODE_ROOM (SIEVE_SIZE + 32)
int sieve_decode_block(const uint32_t *bits, uint32_t *positions);

// The parallel sieve's limits: at most SIEVE_THREADS_MAX threads; a ring of
// 2 * threads + 2 blocks, at least SIEVE_RING_MIN (a class of the low bit
// levels whole) and at most SIEVE_RING_MAX (each block's survivors take up
// to 4 * SIEVE_SIZE bytes); a helper claims runs of up to SIEVE_RUN_BLOCKS
// blocks when there are more blocks than helpers, whose first strikes
// follow from block to block instead of from the class start.
#define SIEVE_THREADS_MAX 64
#define SIEVE_RING_MIN 16
#define SIEVE_RING_MAX 32
#define SIEVE_RUN_BLOCKS 4

// The parallel sieve (sieve_parallel.cpp): the class start, the read-out
// and the release behind sieve_start_class, sieve_fill_batch and
// sieve_release while a class is sieved by more than one thread.
bool parallel_sieve_wanted(void);
bool parallel_sieve_runs_class(void);
void parallel_sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes, bool ahead,
                                uint64_t last_position);
int parallel_sieve_fill_batch(int count, uint32_t *out, uint32_t last_offset);
void parallel_sieve_release(void);
// The blocks of the current class sieved so far, by all threads.
uint64_t parallel_sieve_blocks_sieved(void);
// The first strikes in block `block` of the class, from sieve.k_init as
// sieve_start_class leaves it, for the primes from table index
// FIRST_SIEVE_PRIME_INDEX + 3 (where the short strides begin) on.
void sieve_block_offsets(int32_t *offsets, uint64_t block, int sieve_primes);

// Every sieve prime's first strike in the class of k_start into sieve.k_init
// and the class template into sieve.sieve_pattern. With report set, a
// failing self-check is printed; returns whether every check held.
bool sieve_class_offsets(unsigned int exp, uint64_t k_start, int sieve_primes, bool report);

#endif
