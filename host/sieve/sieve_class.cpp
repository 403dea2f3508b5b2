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

void sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes) {
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
    uint64_t p = (uint64_t)sieve.prime_table[i];
    uint64_t exp_mod = exp % p;
    uint64_t ii = (exp_mod * (k_start % p) * 2) % p;
    uint64_t jj = ((CLASS_COUNT % p) * exp_mod * 2) % p;
    int k = mod_divide((int)jj, (int)p, (int)(p - ii - 1));
    sieve.k_init[i] = k;
    uint64_t check = (((k_start + (uint64_t)k * CLASS_COUNT) % p) * exp * 2) % p;
    if (k < 0 || (uint64_t)k >= p || check != p - 1) {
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

  uint32_t *pattern = sieve.sieve_pattern;
  memset(pattern, 0xFF, SIEVE_WORDS * sizeof(uint32_t));
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < FIRST_SIEVE_PRIME_INDEX + 4; i++) {
    int p = sieve.prime_table[i];
    for (int b = sieve.k_init[i]; b < SIEVE_SIZE; b += p) {
      pattern[b / 32] &= sieve.bit_clear_mask[b % 32];
    }
  }
  sieve.sieve_next_bit = SIEVE_SIZE;
}
