// The candidate sieve: removes every k of a residue class whose candidate
// q = 2*k*exp + 1 has a prime factor among the first sieve_primes odd
// primes, and hands out the survivors as batches of k offsets.
//
// Within a class the multipliers are k = k_start + j*CLASS_COUNT; position j
// is bit j mod SIEVE_SIZE of block j / SIEVE_SIZE. One class is sieved at a
// time, by the one host thread.
#ifndef TOVRIK_SIEVE_H
#define TOVRIK_SIEVE_H

#include <stdint.h>

#include "params.h"

static_assert(SIEVE_SIZE > 0,
              "ERROR: SIEVE_SIZE is <= 0, consider to increase SIEVE_SIZE_LIMIT in params\n");
static_assert(SIEVE_SPLIT <= SIEVE_PRIMES_MIN, "ERROR: SIEVE_SPLIT must be <= SIEVE_PRIMES_MIN\n");

// Table index of 13, the first prime that sieves (3, 5, 7 and 11 divide
// CLASS_COUNT and are taken care of by the class filter).
#define FIRST_SIEVE_PRIME_INDEX 4

// Builds the prime table and the decode tables, allocates the bit arrays.
// Returns 0, or 1 when the bit arrays cannot be allocated.
int sieve_setup(void);
void sieve_release(void);

// The largest sieve_primes allowed for exp: the number of table primes
// below exp, at most PRIME_TABLE_SIZE.
int sieve_primes_limit(unsigned int exp);

// Prepares the class of k_start: every prime's first strike, the pattern of
// 13, 17, 19, 23, and an empty current block.
void sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes);

// The unique r in [0, p) with r*x = y (mod p), for prime p, 1 <= x < p,
// 0 <= y < p.
int mod_divide(int x, int p, int y);

// Writes the next `count` surviving positions of the class as offsets from
// the first position not yet read out.
void sieve_fill_batch(int count, uint32_t *out, int sieve_primes);

#endif
