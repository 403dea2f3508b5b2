// The host side of one residue class, common to the five kernels: the
// stream pipeline that keeps the sieve, the copies and the kernels busy at
// once, then the progress line and the factor report.
#ifndef TOVRIK_CLASS_RUNNER_H
#define TOVRIK_CLASS_RUNNER_H

#include <stdint.h>

#include "gpu/gpu_runtime.h"
#include "host/mystuff.h"

// What one class's launches share, computed once when the class starts.
struct class_launch_args {
  unsigned int exp;
  int bit_min;
  int exp_low_bits;
  int start_exponent;  // e, the start power is 2^e
  int threads_per_grid;
  unsigned int *d_RES;
};

// What differs between the kernels: the launch of one batch whose offset 0
// stands for k, and the limb width of the result words.
struct class_kernel {
  int (*launch)(const class_launch_args *args, cudaStream_t stream, unsigned int *d_ktab,
                uint64_t k);
  int limb24;
};

// Runs the class of k_start up to k_max; returns the number of factors found.
int run_class(const class_kernel *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff);

// The five runners.
int run_class_71(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max, mystuff_t *m);
int run_class_75(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max, mystuff_t *m);
int run_class_95(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max, mystuff_t *m);
int run_class_barrett79(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max,
                        mystuff_t *m);
int run_class_barrett92(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max,
                        mystuff_t *m);

#endif
