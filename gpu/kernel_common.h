// What every kernel does around its arithmetic: forming its thread's k,
// testing the candidate, recording a factor in the thread's row of the
// result array, and the launch of one batch.
#ifndef TOVRIK_KERNEL_COMMON_H
#define TOVRIK_KERNEL_COMMON_H

#include "gpu/arith_common.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_types.h"
#include "params.h"

// The row's count is raised atomically and the slot it returned is written:
// two launches in flight that find a factor at the same thread index (they
// share the result array) then keep both factors. The count goes on
// counting past RES_MAX_FACTORS. The one call that finds the row empty
// enters it into the found list (see kernel_launch.h), so a row is listed
// once however many factors it gets; the found count goes on counting past
// RES_LIST_MAX, which tells the host that the list is incomplete. The slots
// end before a row's last word, which the list owns.
TF_HD void record_factor(u32 *d_RES, u32 row, u32 w_hi, u32 w_mid, u32 w_lo) {
  u32 *r = d_RES + row * RES_ROW_WORDS;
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
TF_HD u64 thread_k96(int96 k_batch, const unsigned int *ktab, u32 i) {
  return ((u64)k_batch.d1 << 32 | k_batch.d0) + (u64)ktab[i] * CLASS_COUNT;
}

// The same for the 24-bit-limb kernel, whose k_batch has 24-bit limbs.
TF_HD u64 thread_k72(int72 k_batch, const unsigned int *ktab, u32 i) {
  return ((u64)k_batch.d2 << 48) + ((u64)(k_batch.d1 & 0xFFFFFFu) << 24) +
         (k_batch.d0 & 0xFFFFFFu) + (u64)ktab[i] * CLASS_COUNT;
}

// The result words are q itself: 1 means q divides 2^exp - 1.
TF_HD bool residue_is_one(const u32 r[3]) { return r[0] == 1 && r[1] == 0 && r[2] == 0; }

// The body of every kernel: thread i tests the candidate of its k with the
// kernel's arithmetic ARITH::residue and records q when it is a factor.
template <class ARITH>
TF_HD void test_candidate(u32 i, u32 exp, u64 k, int exp_low_bits, int start_exponent, u32 *d_RES) {
  u32 r[3], q[3];
  ARITH::residue(exp, k, exp_low_bits, start_exponent, r, q);
  if (residue_is_one(r)) record_factor(d_RES, i, q[2], q[1], q[0]);
}

// The same arithmetic as a plain host function, for the kernel table.
template <class ARITH>
void residue_on_host(unsigned int exp, uint64_t k, int exp_low_bits, int start_exponent,
                     unsigned int residue[3], unsigned int q[3]) {
  ARITH::residue(exp, k, exp_low_bits, start_exponent, residue, q);
}

#include "gpu/sieve_kernel.h"

// One batch: threads_per_grid / THREADS_PER_BLOCK blocks of THREADS_PER_BLOCK;
// the class's last batch is short, and only its blocks are launched.
static inline dim3 batch_grid(int threads_per_grid) {
  return dim3((unsigned int)((threads_per_grid + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
}

// The launch of a kernel with the parameters of the 32-bit-limb kernels,
// plus any that follow them.
template <typename... EXTRA>
int launch_batch96(void (*kernel)(unsigned int, int96, unsigned int *, int, int192, unsigned int *,
                                  EXTRA...),
                   const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                   uint64_t k, EXTRA... extra) {
  unsigned int exp = a->exp;
  int96 k_batch = k_batch_96(k);
  int exp_low_bits = a->exp_low_bits;
  int192 start_power = start_power_192(a->start_exponent);
  unsigned int *d_RES = a->d_RES;
  void *args[] = {&exp, &k_batch, &d_ktab, &exp_low_bits, &start_power, &d_RES, &extra...};
  return (int)cudaLaunchKernel(kernel, batch_grid(a->threads_per_grid), dim3(THREADS_PER_BLOCK),
                               args, 0, stream);
}

#endif
