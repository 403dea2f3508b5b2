// The candidate sieve: removes every k of a residue class whose candidate
// q = 2*k*exp + 1 has a prime factor among the first sieve_primes odd
// primes, and hands out the survivors as batches of k offsets.
//
// Within a class the multipliers are k = k_start + j*CLASS_COUNT; position j
// is bit j mod SIEVE_SIZE of block j / SIEVE_SIZE. One class is sieved at a
// time, for the one host thread that calls these functions: by that thread
// alone, or by it and helper threads of the sieve's own, which sieve blocks
// ahead of the read-out; the batches are the same either way.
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
// Returns 0, or 1 when the bit arrays (or the prime table's scratch)
// cannot be allocated.
int sieve_setup(void);
void sieve_release(void);

// The largest sieve_primes allowed for exp: the number of table primes
// below exp, at most PRIME_TABLE_SIZE.
int sieve_primes_limit(unsigned int exp);

// Prepares the class of k_start: every prime's first strike, the pattern of
// 13, 17, 19, 23, and an empty current block. The batches of the class are
// filled with the same sieve_primes.
void sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes);

// Begins the class of k_start ahead of its sieve_start_class: its first
// strikes here, its blocks up to position last_position (the class's bound,
// as far as it is known) on the helper threads, while the caller waits for
// the kernels of the class before. A sieve_start_class with the same
// arguments then goes on with what is sieved; another sieve_start_class
// drops it. Nothing is done when the sieve runs on the calling thread alone.
void sieve_prepare_class(unsigned int exp, uint64_t k_start, int sieve_primes,
                         uint64_t last_position);

// The number of threads that sieve each class from the next
// sieve_start_class on: the calling thread and count - 1 helpers, which
// sieve only ahead of the read-out, within a ring of a few dozen blocks at
// most, so they take cores only while there is a backlog. 0 picks
// the default: TOVRIK_SIEVE_THREADS from the environment when it is set,
// else one per core this process may run on. Returns the number in effect.
int sieve_set_threads(int count);

// The unique r in [0, p) with r*x = y (mod p), for prime p, 1 <= x < p,
// 0 <= y < p.
int mod_divide(int x, int p, int y);

// Writes the next surviving positions of the class as offsets from the
// first position not yet read out, and returns how many it wrote: `count`,
// or fewer when every position up to last_offset is read out first. The
// batch then holds every survivor up to last_offset, rounded up to whole
// blocks of THREADS_PER_BLOCK (the last block filled up with the survivors
// after last_offset, as a launch's last block is; at most count, 0 when
// none survives there), and nothing is sieved beyond that. The next call
// goes on after the last position read out: the last offset written, or
// last_offset when that is further. UINT32_MAX sets no bound.
int sieve_fill_batch(int count, uint32_t *out, int sieve_primes, uint32_t last_offset);

// The device sieve's tables (see gpu/sieve_device.h), for the primes of
// table index FIRST_SIEVE_PRIME_INDEX up to sieve_primes: the primes and
// their reciprocals floor(2^64 / p), with *small_primes the number of them
// below DEVICE_SIEVE_SHARED_PRIME_LIMIT; returns their number. And each
// one's first strike in the class of k_start, in the same order (a failing
// self-check is printed, and false returned). The host sieve's state is
// left as it is.
int sieve_device_primes(int sieve_primes, uint32_t *primes, uint64_t *reciprocals,
                        uint32_t *small_primes);
bool sieve_device_first_strikes(unsigned int exp, uint64_t k_start, int sieve_primes,
                                uint32_t *k_init);
// What the device needs to compute the first strikes itself (see
// device_first_strikes), in the same order: per prime 2*exp mod p and
// (2*exp*CLASS_COUNT)^-1 mod p.
void sieve_device_exponent_tables(unsigned int exp, int sieve_primes, uint32_t *exp_twice,
                                  uint32_t *start_inverse);

#endif
