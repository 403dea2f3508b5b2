// The k range of a run: the k bound of a bit level, the classes that can
// hold factors, and the self-test's window around its known k.
#ifndef TOVRIK_K_RANGE_H
#define TOVRIK_K_RANGE_H

#include <stdint.h>

// The largest k whose candidate 2*k*exp + 1 lies below 2^bit, at least 1.
uint64_t k_for_bit_level(unsigned int exp, int bit);

// Whether the class of k can hold factors of 2^exp - 1: q = 2 k exp + 1 is 1
// or 7 mod 8 and divisible by none of 3, 5, 7, 11.
bool class_can_hold_factors(unsigned int exp, uint64_t k);

// The positions of the class on either side of the self-test's known k that
// its window holds.
#define SELFTEST_WINDOW_POSITIONS 1024

// The self-test's k window: the range is cut to the k of the known factor's
// class within SELFTEST_WINDOW_POSITIONS positions of test_k, a few blocks
// of threads that hold its factor in their midst; a narrower range is left
// as it is. A k_max below k_min (a level beyond 64-bit k) becomes the
// window's top.
void selftest_window(uint64_t test_k, uint64_t *k_min, uint64_t *k_max);

#endif
