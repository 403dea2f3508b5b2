// What every kernel does around its arithmetic: forming its thread's k, and
// recording a factor in the thread's row of the result array.
#ifndef TOVRIK_KERNEL_COMMON_H
#define TOVRIK_KERNEL_COMMON_H

#include "gpu/arith_common.h"
#include "gpu/kernel_types.h"
#include "params.h"

// The row's count is raised atomically and the slot it returned is written:
// two launches in flight that find a factor at the same thread index (they
// share the result array) then keep both factors. The count goes on
// counting past RES_MAX_FACTORS; word 31 is never written.
TF_HD void record_factor(u32 *d_RES, u32 row, u32 w_hi, u32 w_mid, u32 w_lo) {
  u32 *r = d_RES + row * RES_ROW_WORDS;
  u32 slot = atomic_add_u32(&r[0], 1u);
  if (slot < RES_MAX_FACTORS) {
    r[1 + 3 * slot] = w_hi;
    r[2 + 3 * slot] = w_mid;
    r[3 + 3 * slot] = w_lo;
  }
}

// The k of this thread for a 32-bit-limb kernel: k_batch + ktab[i] * 4620.
TF_HD u64 thread_k96(int96 k_batch, const unsigned int *ktab, u32 i) {
  return ((u64)k_batch.d1 << 32 | k_batch.d0) + (u64)ktab[i] * CLASS_COUNT;
}

// The result words are q itself: 1 means q divides 2^exp - 1.
TF_HD bool residue_is_one(const u32 r[3]) { return r[0] == 1 && r[1] == 0 && r[2] == 0; }

// One batch: threads_per_grid / THREADS_PER_BLOCK blocks of THREADS_PER_BLOCK.
static inline dim3 batch_grid(int threads_per_grid) {
  return dim3((unsigned int)((threads_per_grid + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
}

#endif
