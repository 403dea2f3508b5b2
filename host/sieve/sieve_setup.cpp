// The sieve's fixed tables, built once at start-up.
#include <math.h>
#include <stdlib.h>

#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"

sieve_state sieve;

// The table's odd primes by the sieve of Eratosthenes over the odd numbers
// below PRIME_TABLE_BOUND, one byte each: a few milliseconds at start-up.
// The bound is n(ln n + ln ln n) for the n = PRIME_TABLE_SIZE + 1 primes
// counted with 2, which lies above the n-th prime for every n >= 6.
static bool build_prime_table(void) {
  const double n = (double)PRIME_TABLE_SIZE + 1;
  const uint32_t bound = (uint32_t)(n * (log(n) + log(log(n)))) + 64;
  // composite[j] stands for 2j + 1.
  const uint32_t odd_count = bound / 2;
  unsigned char *composite = (unsigned char *)calloc(odd_count, 1);
  if (composite == NULL) return false;
  int32_t *table = sieve.prime_table;
  int stored = 0;
  for (uint32_t j = 1; j < odd_count && stored < PRIME_TABLE_SIZE; j++) {
    if (composite[j]) continue;
    const uint32_t p = 2 * j + 1;
    table[stored++] = (int32_t)p;
    if ((uint64_t)p * p >= bound) continue;
    for (uint32_t m = p * p / 2; m < odd_count; m += p) composite[m] = 1;
  }
  free(composite);
  return stored == PRIME_TABLE_SIZE;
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
  if (!build_prime_table()) return 1;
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
