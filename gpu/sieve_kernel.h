// A GPU kernel's device-sieve twin: the sieve of gpu/sieve_device.h whose
// rounds test one candidate per thread with the kernel's arithmetic.
// Included by gpu/kernel_common.h after record_factor and residue_is_one,
// which the rounds use.
#ifndef TOVRIK_SIEVE_KERNEL_H
#define TOVRIK_SIEVE_KERNEL_H

#include "gpu/device_lang.h"
#include "gpu/sieve_device.h"

#if TOVRIK_DEVICE_PASS
// The tester `name` of a GPU kernel's rounds, one candidate per thread:
// residue_fn(exp, k, exp_low_bits, start_exponent, r, q) is the kernel's
// arithmetic, and a factor goes to the row of its position.
#define DEFINE_SINGLE_CANDIDATE(name, residue_fn)                                                  \
  TF_DEVICE void name(const device_sieve_args *a, const DEV_SHARED u32 *positions, u32 count,      \
                      u64 segment_start, u64 batch_offset) {                                       \
    if (count == 0) return;                                                                        \
    const u64 j = segment_start + positions[0];                                                    \
    u32 r[3], q[3];                                                                                \
    residue_fn(a->s.exp, a->s.k_start + j * CLASS_COUNT, (int)a->s.exp_low_bits,                   \
               (int)a->s.start_exponent, r, q);                                                    \
    if (residue_is_one(r)) {                                                                       \
      record_factor(a->d_RES, sieve_factor_row(a, batch_offset + positions[0]), q[2], q[1], q[0]); \
    }                                                                                              \
  }
#define DEFINE_SIEVED_KERNEL_BODY(function, residue_fn)                                            \
  DEFINE_SINGLE_CANDIDATE(function##_single_candidate, residue_fn)                                 \
  DEFINE_DEVICE_SIEVE_KERNEL(function##_sieved, THREADS_PER_BLOCK, function##_single_candidate, 1, \
                             DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)
#else
#define DEFINE_SIEVED_KERNEL_BODY(function, residue_fn)
#endif

#ifdef TOVRIK_OPENCL_C
#define DEFINE_SIEVED_KERNEL(function, residue_fn) DEFINE_SIEVED_KERNEL_BODY(function, residue_fn)
#else
// A GPU kernel's device-sieve twin, <function>_sieved, and its launch
// <function>_launch_sieved for the unit's class_kernel.
#define DEFINE_SIEVED_KERNEL(function, residue_fn)                                         \
  DEFINE_SIEVED_KERNEL_BODY(function, residue_fn)                                          \
  static int function##_launch_sieved(const device_sieve_launch *a, cudaStream_t stream,   \
                                      unsigned int segments) {                             \
    return LAUNCH_DEVICE_SIEVE(function##_sieved, a, stream, segments, THREADS_PER_BLOCK); \
  }
#endif

#endif
