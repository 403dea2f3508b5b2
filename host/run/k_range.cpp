#include "host/run/k_range.h"

#include "params.h"

uint64_t k_for_bit_level(unsigned int exp, int bit) {
  uint64_t bound;
  if (bit > 96) return 1;
  if (bit >= 66 && (uint64_t)exp < (1ULL << (bit - 65))) return 1;
  if (bit <= 64) {
    bound = ((1ULL << (bit - 1)) - 1) / exp;
  } else {
    // (2^(bit-1) - 1) / exp as a two-step long division in 64 bits: the low
    // 32 bits of the dividend are all ones.
    uint64_t a = (1ULL << (bit - 33)) - 1;
    uint64_t q1 = a / exp, r1 = a % exp;
    uint64_t q2 = ((r1 << 32) + 0xFFFFFFFFULL) / exp;
    bound = (q1 << 32) + q2;
  }
  return bound == 0 ? 1 : bound;
}

bool class_can_hold_factors(unsigned int exp, uint64_t k) {
  // r = 2 k exp on reduced residues; q = r + 1.
  unsigned int r8 = (unsigned int)((2 * (exp % 8) * (k % 8)) % 8);
  if (r8 == 2 || r8 == 4) return false;
  static const unsigned int moduli[] = {3, 5, 7, 11};
  for (unsigned int m : moduli) {
    if ((2 * (exp % m) * (k % m)) % m == m - 1) return false;
  }
  return true;
}

void selftest_window(uint64_t test_k, uint64_t *k_min, uint64_t *k_max) {
  // A run tests its one class from k_min up: a window of a few thousand
  // positions costs a few blocks of candidates and still makes the sieve,
  // the batch and the report find the factor among others.
  const uint64_t reach = (uint64_t)SELFTEST_WINDOW_POSITIONS * CLASS_COUNT;
  const uint64_t low = test_k > reach ? test_k - reach : 0;
  const uint64_t high = test_k < UINT64_MAX - reach ? test_k + reach : UINT64_MAX;
  if (low > *k_min) *k_min = low;
  // k_for_bit_level gives 1 for a level whose k do not fit 64 bits: the
  // window's top stands in for it.
  if (high < *k_max || *k_max < *k_min) *k_max = high;
}
