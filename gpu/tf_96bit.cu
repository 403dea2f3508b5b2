// The kernels "75bit_mul32" (zebul_75) and "95bit_mul32" (zebul_95): 32-bit
// limbs, Montgomery squarings from a start value that the float long
// division computes. zebul_75 uses the headroom of its range (q below 2^93
// suffices, its range ends at 2^75) for a step without any subtraction;
// zebul_95 keeps the residue below q for any q < 2^96 (montgomery96.h).
#include "gpu/kernel_common.h"
#include "gpu/montgomery96.h"

#if TOVRIK_DEVICE_PASS
KERNEL_ENTRY zebul_75(unsigned int exp, int96 k_batch, DEV_GLOBAL unsigned int *ktab,
                      int exp_low_bits, int192 start_power, DEV_GLOBAL unsigned int *d_RES) {
  u32 i = block_index() * THREADS_PER_BLOCK + thread_index();
  TEST_CANDIDATE(montgomery75_residue, i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                 start_exponent(&start_power), d_RES);
}

KERNEL_ENTRY zebul_95(unsigned int exp, int96 k_batch, DEV_GLOBAL unsigned int *ktab,
                      int exp_low_bits, int192 start_power, DEV_GLOBAL unsigned int *d_RES) {
  u32 i = block_index() * THREADS_PER_BLOCK + thread_index();
  TEST_CANDIDATE(montgomery96_residue, i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                 start_exponent(&start_power), d_RES);
}
#endif

// The device sieve's twin of each kernel, in every language.
DEFINE_SIEVED_KERNEL(zebul_75, montgomery75_residue)
DEFINE_SIEVED_KERNEL(zebul_95, montgomery96_residue)

#ifndef __OPENCL_C_VERSION__
static int launch75(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return LAUNCH_BATCH96(zebul_75, a, stream, d_ktab, k);
}

static int launch95(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return LAUNCH_BATCH96(zebul_95, a, stream, d_ktab, k);
}

extern const class_kernel zebul_75_kernel = {launch75, residue_on_host<montgomery75_residue>,
                                             zebul_75_launch_sieved};
extern const class_kernel zebul_95_kernel = {launch95, residue_on_host<montgomery96_residue>,
                                             zebul_95_launch_sieved};
#endif
