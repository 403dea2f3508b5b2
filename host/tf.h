// tf: one exponent over one bit range - k range, kernel choice, the class
// loop with checkpoints, the summary, the self-test verdict, the time spent.
#ifndef TOVRIK_TF_H
#define TOVRIK_TF_H

#include <stdint.h>

#include "host/mystuff.h"

// The result of tf that ends the program: a GPU error or an unknown kernel.
#define TF_FATAL 123456

// Self-test verdicts.
#define TF_SELFTEST_PASSED 0
#define TF_SELFTEST_NO_FACTOR 1
#define TF_SELFTEST_WRONG_FACTOR 2

// Kernel numbers; KERNEL_AUTO lets tf choose.
#define KERNEL_AUTO 0
#define KERNEL_71BIT_MUL24 1
#define KERNEL_75BIT_MUL32 2
#define KERNEL_95BIT_MUL32 3
#define KERNEL_BARRETT79_MUL32 4
#define KERNEL_BARRETT92_MUL32 5

int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel);

// The automatic kernel choice for a range on a device of this major
// compute capability.
int choose_kernel(int compute_capability_major, int bit_min, int bit_max);
const char *kernel_name(int kernel);

// Whether the class of k can hold factors of 2^exp - 1: q = 2 k exp + 1 is 1
// or 7 mod 8 and divisible by none of 3, 5, 7, 11.
bool class_can_hold_factors(unsigned int exp, uint64_t k);

// The self-test's k window: in modes 1 and 2 a range wider than three steps
// is cut to the three steps around test_k.
void selftest_window(int mode, uint64_t test_k, uint64_t *k_min, uint64_t *k_max);

// The duration part of a time line: t milliseconds, with parts chosen by E.
void format_duration(char *out, int size, uint64_t t, uint64_t e);

#endif
