// The self-test: known factors run through the whole chain (sieve, class
// runner, kernel, factor report) with every kernel that covers their bit
// level.
#ifndef TOVRIK_SELFTEST_H
#define TOVRIK_SELFTEST_H

#include "gpu/kernel_table.h"
#include "host/driver/known_factors.h"
#include "host/run/tf.h"

// The rows a self-test runs: the whole table, or the nine of the short test.
enum selftest_selection { SELFTEST_FULL, SELFTEST_SHORT };

// How a self-test ended.
enum selftest_result {
  SELFTEST_ALL_PASSED,
  SELFTEST_FAILED,  // a run did not pass; the statistics say how
  SELFTEST_FATAL,   // a run ended with a fatal error, the test at once
};

// Runs the selected rows, each with every kernel of its level in the
// family the settings choose, under the context's policy (the short or the
// full self-test's).
selftest_result run_selftest(tf_context *context, selftest_selection selection);

// The kernels that serve the bit level [b, b + 1), in the order of their
// numbers; returns how many there are.
int selftest_kernels(int bit_min, int kernels[KERNEL_COUNT_MAX]);

// The runs run_selftest makes for the selection with the kernels of the
// family (KERNEL_FAMILY_GPU or KERNEL_FAMILY_CPU): one per row and kernel of
// the family that serves the row's bit level. The number of tests it reports
// when all of them are made.
int selftest_run_count(selftest_selection selection, int family);

// The operation a run calls; tf unless a test replaces it.
extern tf_outcome (*selftest_tf)(const tf_request *request, tf_context *context);

#endif
