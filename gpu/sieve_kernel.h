// A GPU kernel's device-sieve twin: the device sieve's round with one
// candidate per thread, tested with the kernel's residue function, and the
// macro that defines the twin and its launch beside the kernel.
#ifndef TOVRIK_SIEVE_KERNEL_H
#define TOVRIK_SIEVE_KERNEL_H

#include "gpu/kernel_common.h"
#include "gpu/sieve_device.h"

// The device sieve's round for a GPU kernel: one candidate per thread.
template <void (*RESIDUE)(u32, u64, int, int, u32 *, u32 *)>
struct single_candidate {
  static const u32 GROUP = 1;
  TF_HD void test(const device_sieve_launch &a, const u32 *positions, u32 count, u64 segment_start,
                  u64 batch_offset) {
    if (count == 0) return;
    const u64 j = segment_start + positions[0];
    u32 r[3], q[3];
    RESIDUE(a.exp, a.k_start + j * CLASS_COUNT, a.exp_low_bits, a.start_exponent, r, q);
    if (residue_is_one(r)) {
      record_factor(a.d_RES, sieve_factor_row(a, batch_offset + positions[0]), q[2], q[1], q[0]);
    }
  }
};

// A GPU kernel's device-sieve twin, <function>_sieved, and its launch
// <function>_launch_sieved for the unit's class_kernel.
#define DEFINE_SIEVED_KERNEL(function, residue_fn)                                                \
  __global__ void __launch_bounds__(THREADS_PER_BLOCK) function##_sieved(device_sieve_launch a) { \
    sieve_and_test<single_candidate<residue_fn> >(a);                                             \
  }                                                                                               \
  static int function##_launch_sieved(const device_sieve_launch *a, cudaStream_t stream,          \
                                      unsigned int segments) {                                    \
    return launch_device_sieve(function##_sieved, a, stream, segments, THREADS_PER_BLOCK);        \
  }

#endif
