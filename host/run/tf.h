// tf: one exponent over one bit range - k range, kernel choice, the class
// loop with checkpoints, the summary, the self-test verdict, the time spent.
#ifndef TOVRIK_TF_H
#define TOVRIK_TF_H

#include <stdint.h>

#include "gpu/kernel_table.h"
#include "host/common/mystuff.h"
#include "host/run/k_range.h"
#include "host/run/report.h"

// The result of tf that ends the program: a GPU error or an unknown kernel.
#define TF_FATAL 123456
// The result of a run whose results could not all be recorded
// (mystuff->record_error says why): the range ended at the class that could
// not be recorded, its checkpoint was left as it was before that class, and
// the range must be done again.
#define TF_NOT_RECORDED 123457
// The result of a run that stopped on request (Ctrl-C, SIGTERM) after a
// class, with its checkpoint written: the range is not done, and the work
// file is left as it is.
#define TF_STOPPED 123458

// Self-test verdicts.
#define TF_SELFTEST_PASSED 0
#define TF_SELFTEST_NO_FACTOR 1
#define TF_SELFTEST_WRONG_FACTOR 2

// kernel is a kernel number of the kernel table, or KERNEL_AUTO.
int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel);

#endif
