// Where a sieving prime strikes first in a class, for the host sieve and the
// device sieve alike, and striking its multiples out of a sieve bit array on
// one CPU thread: the host sieve's blocks, and the device sieve's segments
// in the CPU build, where a block's threads all run on one worker anyway.
//
// Both shapes of strikes avoid what costs a CPU most here, a mispredicted branch per
// prime: the array has one spare word after its `words` words, and a strike
// that may fall past the end goes to the spare word instead of being
// branched around. What the spare word holds is never read.
#ifndef TOVRIK_SIEVE_STRIKES_H
#define TOVRIK_SIEVE_STRIKES_H

#ifdef __OPENCL_C_VERSION__
// OpenCL C has no <stdint.h>: the same widths by the language's own names.
typedef uint uint32_t;
typedef ulong uint64_t;
#else
#include <stdint.h>
#endif

#include "params.h"

// Plain inline functions for the host sieve, device functions too for the
// device sieve's units.
#if defined(__CUDACC__)
#define SIEVE_STRIKES_FN __host__ __device__ static __forceinline__
#elif defined(__OPENCL_C_VERSION__)
#define SIEVE_STRIKES_FN static inline __attribute__((always_inline))
#else
#define SIEVE_STRIKES_FN static inline
#endif

// x mod p from floor(2^64 / p), which for odd p is at most one short.
SIEVE_STRIKES_FN uint32_t sieve_mod_by_reciprocal(uint64_t x, uint32_t p, uint64_t reciprocal) {
#if defined(__CUDA_ARCH__)
  uint64_t q = __umul64hi(x, reciprocal);
#elif defined(__OPENCL_C_VERSION__)
  uint64_t q = mul_hi(x, reciprocal);
#elif defined(_MSC_VER)
  // MSVC has no 128-bit integer: the high word of the product from 32-bit halves.
  uint64_t x_lo = (uint32_t)x, x_hi = x >> 32, r_lo = (uint32_t)reciprocal, r_hi = reciprocal >> 32;
  uint64_t middle = x_hi * r_lo + ((x_lo * r_lo) >> 32);
  uint64_t q = x_hi * r_hi + (middle >> 32) + ((x_lo * r_hi + (uint32_t)middle) >> 32);
#else
  uint64_t q = (uint64_t)(((unsigned __int128)x * reciprocal) >> 64);
#endif
  uint64_t r = x - q * p;
  return (uint32_t)(r >= p ? r - p : r);
}

// Prime p's first strike in the class of k_start, the position j with
// 2 * exp * (k_start + j * CLASS_COUNT) = -1 (mod p), from 2 * exp mod p and
// (2 * exp * CLASS_COUNT)^-1 mod p, as a product instead of a modular
// division. *ii is 2 * exp * k_start mod p and *check the check's value,
// (k_start + j * CLASS_COUNT) * 2 * exp mod p, which is p - 1 when j is right.
SIEVE_STRIKES_FN uint32_t sieve_class_first_strike(uint32_t p, uint64_t reciprocal,
                                                   uint32_t exp_twice, uint32_t start_inverse,
                                                   uint32_t exp, uint64_t k_start, uint64_t *ii,
                                                   uint64_t *check) {
  *ii = sieve_mod_by_reciprocal(
      (uint64_t)exp_twice * sieve_mod_by_reciprocal(k_start, p, reciprocal), p, reciprocal);
  const uint32_t k =
      sieve_mod_by_reciprocal((p - *ii - 1) * (uint64_t)start_inverse, p, reciprocal);
  *check = sieve_mod_by_reciprocal(
      (uint64_t)sieve_mod_by_reciprocal(k_start + (uint64_t)k * CLASS_COUNT, p, reciprocal) * exp *
          2,
      p, reciprocal);
  return k;
}

#ifndef __OPENCL_C_VERSION__
// The strikes of one CPU thread (the host sieve and the CPU build's
// one-thread segments); an OpenCL device strikes with all its threads.

// Prime p strikes bits o, o + p, o + 2p, ... (o < p) of bit array `bits`,
// of `words` words and one spare word after them. As p is odd, its
// strikes o, o + p, ..., o + 31p fall on 32 different bit numbers, and each
// of them repeats every p words: the prime is 32 runs of one fixed mask
// with a stride of p words, and each run has `words / p` or one more words
// in the array. The runs go side by side, a row of 32 words at a time, so
// that one loop of `words / p` rows is all that branches, and each run's
// last, conditional word is a store to it or to the spare word. Bits past
// bit words * 32 - 1 are struck too when the array ends inside a word
// (harmless: they are no positions).
SIEVE_STRIKES_FN void sieve_strike_runs(uint32_t *bits, uint32_t words, uint32_t p, uint32_t o) {
  const uint32_t rows = words / p;
  for (uint32_t t = 0, s = o; t < 32; t++, s += p) {
    const uint32_t mask = ~(1u << (s & 31));
    uint32_t w = s >> 5;
    for (uint32_t r = 0; r < rows; r++, w += p) bits[w] &= mask;
    bits[w < words ? w : words] &= mask;
  }
}

// Prime p strikes bits o, o + p, ... below `size` of an array whose bit
// `size` lies in a word that may be struck freely (the spare word, or
// bits past the last position). With size = n*p + r a prime whose first
// strike o is below p strikes n + 1 times when o < r and n times otherwise:
// a loop of n strikes, whose trip count moves only slowly from one prime to
// the next and so is well predicted, and a last strike that lands on bit
// `size` when it falls outside. `n` comes in as floor(size / p') of an
// earlier, smaller prime p' (or more) and leaves as floor(size / p).
// Returns the first strike past the array, counted from its bit `size`. A
// prime above `size` whose strike lies beyond the array only drops by `size`.
SIEVE_STRIKES_FN uint32_t sieve_strike_bits(uint32_t *bits, uint32_t size, uint32_t p, uint32_t o,
                                            uint32_t &n) {
  while (n > 0 && n * p > size) n--;
  for (uint32_t m = 0; m < n; m++, o += p) bits[o >> 5] &= ~(1u << (o & 31));
  const bool inside = o < size;
  const uint32_t at = inside ? o : size;
  bits[at >> 5] &= ~(1u << (at & 31));
  return (inside ? o + p : o) - size;
}
#endif

#endif
