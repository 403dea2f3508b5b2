// What the host hands a kernel unit for one class, and what every unit
// offers in return: the launch of one batch on a stream, and the kernel's
// arithmetic as a plain host function that tests and benchmarks call.
#ifndef TOVRIK_KERNEL_LAUNCH_H
#define TOVRIK_KERNEL_LAUNCH_H

#include <stdint.h>

#include "gpu/gpu_runtime.h"
#include "gpu/result_layout.h"
#include "params.h"

static_assert(1 + 3 * RES_MAX_FACTORS <= RES_SPARE_WORD, "a row's last word must be spare");
static_assert(RES_LIST_MAX < THREADS_PER_BLOCK, "the found list must fit into one block's rows");

// What one class's launches share, computed once when the class starts.
// threads_per_grid is the batch of one launch, a multiple of
// THREADS_PER_BLOCK: the class's size, or for the class's last batch the
// blocks that reach k_max, passed in a copy of the class's arguments.
struct class_launch_args {
  unsigned int exp;
  int bit_min;
  int exp_low_bits;
  int start_exponent;  // e, the start power is 2^e
  int threads_per_grid;
  unsigned int *d_RES;  // all zero when the class starts
};

// 2^exp mod q for q = 2 k exp + 1, from the start power 2^e and the
// exp_low_bits low bits of exp: the residue and q in the kernel's limbs,
// least significant first.
typedef void (*kernel_residue_fn)(unsigned int exp, uint64_t k, int exp_low_bits,
                                  int start_exponent, unsigned int residue[3], unsigned int q[3]);

// The parameters of a launch of the device sieve (gpu/sieve_device.h).
struct device_sieve_launch;

// A kernel as its unit exports it. launch tests the batch of threads_per_grid
// k offsets in d_ktab, whose offset 0 stands for k, and returns the
// runtime's result of the launch. launch_sieved sieves `segments` segments
// of a class on the device and tests their survivors.
struct class_kernel {
  int (*launch)(const class_launch_args *args, cudaStream_t stream, unsigned int *d_ktab,
                uint64_t k);
  kernel_residue_fn residue;
  int (*launch_sieved)(const device_sieve_launch *args, cudaStream_t stream, unsigned int segments);
};

#endif
