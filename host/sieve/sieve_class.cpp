// Starting the sieve for one residue class: where every sieve prime strikes
// first, and the class's template of 13, 17, 19 and 23.
//
// Prime p strikes position j of the class when p divides
// q = 2*exp*(k_start + j*CLASS_COUNT) + 1, that is when
// ii + j*jj = -1 (mod p) with ii = 2*exp*k_start and jj = 2*exp*CLASS_COUNT.
// jj is never 0 mod p: p >= 13 does not divide CLASS_COUNT and differs from
// the prime exp. The first j is therefore (-1 - ii) / jj mod p.
#include <stdio.h>
#include <string.h>

#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"

int mod_divide(int x, int p, int y) {
  if (y == 0) return 0;
  if (x == 1) return y;
  int64_t q0 = p / x, r0 = p % x;
  if (r0 == 1) {
    // x*q0 = p - 1 = -1 (mod p), so 1/x = -q0.
    return (int)(p - ((int64_t)y * q0) % p);
  }
  // Extended Euclid on (p, x), keeping r_i*y = t_i*x (mod p) with t
  // started from y: when r reaches 1, t is y/x mod p.
  int64_t r_prev = p, r = x, t_prev = 0, t = y;
  while (r != 1) {
    int64_t q = r_prev / r;
    int64_t r_next = r_prev - q * r;
    int64_t t_next = (t_prev - (q * t) % p) % p;
    if (t_next < 0) t_next += p;
    r_prev = r;
    r = r_next;
    t_prev = t;
    t = t_next;
  }
  return (int)(t % p);
}

// The per-exponent part of the first strikes, (2*exp*CLASS_COUNT)^-1 mod p by
// mod_divide, computed once for every exponent and prime: a class's first
// strike is then (-1 - ii) times it, and it and its check take five
// remainders by multiplication in place of a Euclid and divisions.
static void start_inverses(unsigned int exp, int sieve_primes) {
  if (sieve.start_exp != exp) {
    sieve.start_exp = exp;
    sieve.start_inverse_count = FIRST_SIEVE_PRIME_INDEX;
  }
  for (int i = sieve.start_inverse_count; i < sieve_primes; i++) {
    uint64_t p = (uint64_t)sieve.prime_table[i];
    uint64_t exp_mod = exp % p;
    uint64_t jj = ((CLASS_COUNT % p) * exp_mod * 2) % p;
    sieve.start_exp_twice[i] = (int32_t)(exp_mod * 2 % p);
    sieve.start_inverse[i] = mod_divide((int)jj, (int)p, 1);
  }
  if (sieve_primes > sieve.start_inverse_count) sieve.start_inverse_count = sieve_primes;
}

// Every sieve prime's first strike in the class of k_start: table index i's
// into k_init[i - first_index]. With report set, a failing self-check is
// printed; returns whether every check held.
static bool class_first_strikes(unsigned int exp, uint64_t k_start, int sieve_primes,
                                int32_t *k_init, int first_index, bool report) {
  start_inverses(exp, sieve_primes);
  bool held = true;
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
    uint64_t p = (uint64_t)sieve.prime_table[i];
    uint64_t ii, check;
    int k = (int)sieve_class_first_strike(
        (uint32_t)p, sieve.prime_reciprocal[i], (uint32_t)sieve.start_exp_twice[i],
        (uint32_t)sieve.start_inverse[i], exp, k_start, &ii, &check);
    k_init[i - first_index] = k;
    if (k < 0 || (uint64_t)k >= p || check != p - 1) {
      held = false;
      if (!report) continue;
      uint64_t jj = ((CLASS_COUNT % p) * (exp % p) * 2) % p;
      printf("calculation of k_init[%d] failed!\n", i);
      printf("  k_start= %llu\n", (unsigned long long)k_start);
      printf("  exp= %u\n", exp);
      printf("  ii= %d\n", (int)ii);
      printf("  jj= %d\n", (int)jj);
      printf("  k= %d\n", k);
      printf("  p= %d\n", (int)p);
      printf("  check= %lld\n", (long long)check);
    }
  }
  return held;
}

bool sieve_class_offsets(unsigned int exp, uint64_t k_start, int sieve_primes, bool report) {
  bool held = class_first_strikes(exp, k_start, sieve_primes, sieve.k_init, 0, report);

  uint32_t *pattern = sieve.sieve_pattern;
  memset(pattern, 0xFF, SIEVE_WORDS * sizeof(uint32_t));
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < FIRST_SIEVE_PRIME_INDEX + 4; i++) {
    int p = sieve.prime_table[i];
    for (int b = sieve.k_init[i]; b < SIEVE_SIZE; b += p) {
      pattern[b / 32] &= sieve.bit_clear_mask[b % 32];
    }
  }
  return held;
}

void sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes) {
  if (parallel_sieve_wanted()) {
    parallel_sieve_start_class(exp, k_start, sieve_primes, false, UINT64_MAX);
    return;
  }
  // Helpers of an earlier class must be done with the class arrays first.
  parallel_sieve_release();
  sieve_class_offsets(exp, k_start, sieve_primes, true);
  sieve.sieve_next_bit = SIEVE_SIZE;
}

void sieve_prepare_class(unsigned int exp, uint64_t k_start, int sieve_primes,
                         uint64_t last_position) {
  if (parallel_sieve_wanted()) {
    parallel_sieve_start_class(exp, k_start, sieve_primes, true, last_position);
  }
}

int sieve_device_primes(int sieve_primes, uint32_t *primes, uint64_t *reciprocals,
                        uint32_t *small_primes) {
  int n = 0;
  *small_primes = 0;
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++, n++) {
    primes[n] = (uint32_t)sieve.prime_table[i];
    reciprocals[n] = sieve.prime_reciprocal[i];
    if (primes[n] < DEVICE_SIEVE_SHARED_PRIME_LIMIT) *small_primes = (uint32_t)n + 1;
  }
  return n;
}

void sieve_device_exponent_tables(unsigned int exp, int sieve_primes, uint32_t *exp_twice,
                                  uint32_t *start_inverse) {
  start_inverses(exp, sieve_primes);
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
    exp_twice[i - FIRST_SIEVE_PRIME_INDEX] = (uint32_t)sieve.start_exp_twice[i];
    start_inverse[i - FIRST_SIEVE_PRIME_INDEX] = (uint32_t)sieve.start_inverse[i];
  }
}

bool sieve_device_first_strikes(unsigned int exp, uint64_t k_start, int sieve_primes,
                                uint32_t *k_init) {
  // Straight into the caller's array: the host sieve's own first strikes
  // stay untouched. Every strike is in [0, p), so its bits are the same
  // signed or unsigned.
  return class_first_strikes(exp, k_start, sieve_primes, (int32_t *)k_init, FIRST_SIEVE_PRIME_INDEX,
                             true);
}
