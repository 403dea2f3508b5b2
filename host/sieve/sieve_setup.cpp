// The sieve's fixed tables, built once at start-up.
#include <stdlib.h>

#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"

sieve_state sieve;

// Trial division of every odd n by the table's primes while p*p <= n. The
// divisibility test is the multiply-by-inverse form: for odd p, p divides n
// exactly when n * p^-1 mod 2^32 <= (2^32 - 1) / p. Only the primes up to
// sqrt(2750161) ever divide, so their inverses fit in a small table.
#define TRIAL_DIVISORS 300

static void build_prime_table(void) {
  int32_t *table = sieve.prime_table;
  uint32_t inverse[TRIAL_DIVISORS], limit[TRIAL_DIVISORS];
  int stored = 0;
  for (uint32_t n = 3; stored < PRIME_TABLE_SIZE; n += 2) {
    int is_prime = 1;
    for (int i = 0; i < stored && (uint32_t)table[i] * (uint32_t)table[i] <= n; i++) {
      if (n * inverse[i] <= limit[i]) {
        is_prime = 0;
        break;
      }
    }
    if (!is_prime) continue;
    if (stored < TRIAL_DIVISORS) {
      uint32_t inv = n;  // Newton's iteration: each step doubles the correct low bits
      for (int step = 0; step < 4; step++) inv *= 2 - n * inv;
      inverse[stored] = inv;
      limit[stored] = 0xFFFFFFFFu / n;
    }
    table[stored++] = (int32_t)n;
  }
}

int sieve_setup(void) {
  // No helper may sieve while the tables are written.
  sieve_release();
  for (int j = 0; j < 32; j++) {
    sieve.bit_set_mask[j] = 1u << j;
    sieve.bit_clear_mask[j] = ~(1u << j);
  }
  for (int v = 0; v < 256; v++) {
    byte_bits *entry = &sieve.byte_bit_positions[v];
    entry->count = 0;
    for (int j = 0; j < 8; j++) {
      entry->position[j] = 0;
    }
    for (int j = 0; j < 8; j++) {
      if (v & (1 << j)) entry->position[entry->count++] = j;
    }
  }
  build_prime_table();
  for (int i = 0; i < PRIME_TABLE_SIZE; i++) {
    sieve.prime_reciprocal[i] = UINT64_MAX / (uint64_t)sieve.prime_table[i];
  }
  sieve.sieve_bits = (uint32_t *)calloc(SIEVE_ARRAY_WORDS, sizeof(uint32_t));
  sieve.sieve_pattern = (uint32_t *)calloc(SIEVE_WORDS, sizeof(uint32_t));
  sieve.sieve_next_bit = SIEVE_SIZE;
  return sieve.sieve_bits == NULL || sieve.sieve_pattern == NULL;
}

void sieve_release(void) {
  parallel_sieve_release();
  free(sieve.sieve_bits);
  free(sieve.sieve_pattern);
  sieve.sieve_bits = NULL;
  sieve.sieve_pattern = NULL;
}

int sieve_primes_limit(unsigned int exp) {
  const int32_t *table = sieve.prime_table;
  if (exp > (unsigned int)table[PRIME_TABLE_SIZE - 1]) return PRIME_TABLE_SIZE;
  // The table is ascending: count the entries below exp by bisection.
  int lo = 0, hi = PRIME_TABLE_SIZE;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if ((unsigned int)table[mid] < exp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
