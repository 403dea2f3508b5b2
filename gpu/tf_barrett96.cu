// The kernels "barrett79_mul32" (zebul_barrett79) and "barrett92_mul32"
// (zebul_barrett92): 32-bit limbs, Barrett reduction.
//
// The modulus is normalised to a top bit one level above the kernel's range
// (bit 79 or 92) and the residue is reduced without a shift per step
// (arith96.h). barrett79 gets its mu from the float long division (one IEEE
// single-precision division per candidate); barrett92 divides by integer
// digits and uses no float division at all.
//
// bit_min_offset (bit_min - 63) belongs to barrett92's parameter list and
// the host passes it, but the kernel does not read it: every modulus is
// normalised by its own leading-zero count s, and the start residue is
// 2^e mod q' whatever the bit level (barrett_start in arith96.h).
#include "gpu/arith96.h"
#include "gpu/kernel_common.h"

#if TOVRIK_DEVICE_PASS
KERNEL_ENTRY zebul_barrett79(unsigned int exp, int96 k_batch, DEV_GLOBAL unsigned int *ktab,
                             int exp_low_bits, int192 start_power, DEV_GLOBAL unsigned int *d_RES) {
  u32 i = block_index() * THREADS_PER_BLOCK + thread_index();
  TEST_CANDIDATE(barrett79_residue, i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                 start_exponent(&start_power), d_RES);
}

KERNEL_ENTRY zebul_barrett92(unsigned int exp, int96 k_batch, DEV_GLOBAL unsigned int *ktab,
                             int exp_low_bits, int192 start_power, DEV_GLOBAL unsigned int *d_RES,
                             int bit_min_offset) {
  (void)bit_min_offset;
  u32 i = block_index() * THREADS_PER_BLOCK + thread_index();
  TEST_CANDIDATE(barrett92_residue, i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                 start_exponent(&start_power), d_RES);
}
#endif

// The device sieve's twin of each kernel, in every language.
DEFINE_SIEVED_KERNEL(zebul_barrett79, barrett79_residue)
DEFINE_SIEVED_KERNEL(zebul_barrett92, barrett92_residue)

#ifndef __OPENCL_C_VERSION__
static int launch79(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return LAUNCH_BATCH96(zebul_barrett79, a, stream, d_ktab, k);
}

static int launch92(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return GPU_LAUNCH(zebul_barrett92, batch_grid(a->threads_per_grid), dim3(THREADS_PER_BLOCK), 0,
                    stream, BATCH96_ARGS(a, d_ktab, k), a->bit_min - 63);
}

extern const class_kernel zebul_barrett79_kernel = {launch79, residue_on_host<barrett79_residue>,
                                                    zebul_barrett79_launch_sieved};
extern const class_kernel zebul_barrett92_kernel = {launch92, residue_on_host<barrett92_residue>,
                                                    zebul_barrett92_launch_sieved};
#endif
