// The self-test: known factors run through the whole chain (sieve, class
// runner, kernel, factor report) with every kernel that covers their bit
// level.
#ifndef TOVRIK_SELFTEST_H
#define TOVRIK_SELFTEST_H

#include "gpu/kernel_table.h"
#include "host/common/mystuff.h"
#include "host/driver/known_factors.h"

#define SELFTEST_FULL 0
#define SELFTEST_SHORT 1

// Runs the full table (SELFTEST_FULL) or the nine rows of the short test.
// Returns 0 when every run passed, 1 when one did not, 123456 after a fatal
// error. The caller sets mystuff->mode (1 for the short test, 2 for the
// full one).
int run_selftest(mystuff_t *mystuff, int selection);

// The kernels that serve the bit level [b, b + 1), in the order of their
// numbers; returns how many there are.
int selftest_kernels(int bit_min, int kernels[KERNEL_COUNT_MAX]);

// The runs run_selftest makes for the selection with the kernels of the
// family (KERNEL_FAMILY_GPU or KERNEL_FAMILY_CPU): one per row and kernel of
// the family that serves the row's bit level. The number of tests it reports
// when all of them are made.
int selftest_run_count(int selection, int family);

// The operation a run calls; tf unless a test replaces it.
extern int (*selftest_tf)(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff,
                          int test_class, uint64_t test_k, int kernel);

#endif
