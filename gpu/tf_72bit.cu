// The kernel "71bit_mul24" (zebul_71): 24-bit limbs and 24 x 24-bit limb
// products, float long division.
#include "gpu/arith72.h"
#include "gpu/kernel_common.h"

#if TOVRIK_DEVICE_PASS
KERNEL_ENTRY zebul_71(unsigned int exp, int72 k_batch, DEV_GLOBAL unsigned int *ktab,
                      int exp_low_bits, int144 start_power, DEV_GLOBAL unsigned int *d_RES) {
  u32 i = block_index() * THREADS_PER_BLOCK + thread_index();
  TEST_CANDIDATE(arith72_residue, i, exp, thread_k72(k_batch, ktab, i), exp_low_bits,
                 start_exponent72(&start_power), d_RES);
}
#endif

// The device sieve's twin of each kernel, in every language.
DEFINE_SIEVED_KERNEL(zebul_71, arith72_residue)

#ifndef __OPENCL_C_VERSION__
static int launch(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                  uint64_t k) {
  return GPU_LAUNCH(zebul_71, batch_grid(a->threads_per_grid), dim3(THREADS_PER_BLOCK), 0, stream,
                    a->exp, k_batch_72(k), d_ktab, a->exp_low_bits,
                    start_power_144(a->start_exponent), a->d_RES);
}

extern const class_kernel zebul_71_kernel = {launch, residue_on_host<arith72_residue>,
                                             zebul_71_launch_sieved};
#endif
