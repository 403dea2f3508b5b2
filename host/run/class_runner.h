// The host side of one residue class, common to every kernel: the stream
// pipeline that keeps the sieve, the copies and the kernels busy at once,
// then the progress line and the factor report.
#ifndef TOVRIK_CLASS_RUNNER_H
#define TOVRIK_CLASS_RUNNER_H

#include <stdint.h>

#include "gpu/kernel_table.h"
#include "host/common/mystuff.h"

// Runs the class of k_start up to k_max with the kernel; returns the number
// of factors found.
int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff);

#endif
