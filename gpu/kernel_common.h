// What every kernel does around its arithmetic: forming its thread's k,
// testing the candidate, recording a factor in the thread's row of the
// result array, and the launch of one batch. The device part is one source
// for CUDA C++, host C++ and OpenCL C; the launches are host C++ only.
#ifndef TOVRIK_KERNEL_COMMON_H
#define TOVRIK_KERNEL_COMMON_H

#include "gpu/arith_common.h"
#include "gpu/kernel_types.h"
#include "gpu/result_layout.h"
#include "params.h"

#ifndef __OPENCL_C_VERSION__
#include "gpu/kernel_args.h"
#include "gpu/kernel_launch.h"
#endif

// The row's count is raised atomically and the slot it returned is written:
// two launches in flight that find a factor at the same thread index (they
// share the result array) then keep both factors. The count goes on
// counting past RES_MAX_FACTORS. The one call that finds the row empty
// enters it into the found list (see result_layout.h), so a row is listed
// once however many factors it gets; the found count goes on counting past
// RES_LIST_MAX, which tells the host that the list is incomplete. The slots
// end before a row's last word, which the list owns.
TF_HD void record_factor(DEV_GLOBAL u32 *d_RES, u32 row, u32 w_hi, u32 w_mid, u32 w_lo) {
  DEV_GLOBAL u32 *r = d_RES + row * RES_ROW_WORDS;
  u32 slot = atomic_add_u32(&r[0], 1u);
  if (slot == 0) {
    u32 entry = atomic_add_u32(&d_RES[RES_FOUND_COUNT_INDEX], 1u);
    if (entry < RES_LIST_MAX) d_RES[RES_FOUND_ENTRY_INDEX(entry)] = row;
  }
  if (slot < RES_MAX_FACTORS) {
    r[1 + 3 * slot] = w_hi;
    r[2 + 3 * slot] = w_mid;
    r[3 + 3 * slot] = w_lo;
  }
}

// The k of this thread for a 32-bit-limb kernel: k_batch + ktab[i] * 4620.
TF_HD u64 thread_k96(int96 k_batch, const DEV_GLOBAL u32 *ktab, u32 i) {
  return ((u64)k_batch.d1 << 32 | k_batch.d0) + (u64)ktab[i] * CLASS_COUNT;
}

// The same for the 24-bit-limb kernel, whose k_batch has 24-bit limbs.
TF_HD u64 thread_k72(int72 k_batch, const DEV_GLOBAL u32 *ktab, u32 i) {
  return ((u64)k_batch.d2 << 48) + ((u64)(k_batch.d1 & 0xFFFFFFu) << 24) +
         (k_batch.d0 & 0xFFFFFFu) + (u64)ktab[i] * CLASS_COUNT;
}

// The result words are q itself: 1 means q divides 2^exp - 1.
TF_HD bool residue_is_one(const u32 r[3]) { return r[0] == 1 && r[1] == 0 && r[2] == 0; }

// The body of every kernel: thread i tests the candidate of its k with the
// kernel's residue function (arith72_residue, ...) and records q when it is
// a factor. A macro, so that the function is named where the kernel is and
// OpenCL C, which has no templates or function pointers, calls it directly.
#define TEST_CANDIDATE(residue_fn, i, exp, k, exp_low_bits, start_exponent, d_RES) \
  do {                                                                             \
    u32 tc_r[3], tc_q[3];                                                          \
    residue_fn(exp, k, exp_low_bits, start_exponent, tc_r, tc_q);                  \
    if (residue_is_one(tc_r)) record_factor(d_RES, i, tc_q[2], tc_q[1], tc_q[0]);  \
  } while (0)

#ifndef __OPENCL_C_VERSION__

// The same arithmetic as a plain host function, for the kernel table.
template <void (*RESIDUE)(u32, u64, int, int, u32 *, u32 *)>
void residue_on_host(unsigned int exp, uint64_t k, int exp_low_bits, int start_exponent,
                     unsigned int residue[3], unsigned int q[3]) {
  RESIDUE(exp, k, exp_low_bits, start_exponent, residue, q);
}

// One batch: threads_per_grid / THREADS_PER_BLOCK blocks of THREADS_PER_BLOCK;
// the class's last batch is short, and only its blocks are launched.
static inline dim3 batch_grid(int threads_per_grid) {
  return dim3((unsigned int)((threads_per_grid + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
}

// The launch arguments of the 32-bit-limb kernels for the batch of
// class_launch_args a at k, in the order of their parameters; a kernel with
// more parameters gets them after these.
#define BATCH96_ARGS(a, d_ktab, k)                                                          \
  (a)->exp, k_batch_96(k), d_ktab, (a)->exp_low_bits, start_power_192((a)->start_exponent), \
      (a)->d_RES

// The launch of one batch of a 32-bit-limb kernel on a stream.
#define LAUNCH_BATCH96(kernel, a, stream, d_ktab, k)                                        \
  GPU_LAUNCH(kernel, batch_grid((a)->threads_per_grid), dim3(THREADS_PER_BLOCK), 0, stream, \
             BATCH96_ARGS(a, d_ktab, k))

#endif

// The device sieve's twins of the kernels test with record_factor above.
#include "gpu/sieve_kernel.h"

#endif
