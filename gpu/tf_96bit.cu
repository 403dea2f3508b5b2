// The kernels "75bit_mul32" (zebul_75) and "95bit_mul32" (zebul_95): 32-bit
// limbs, Montgomery squarings from a start value that the float long
// division computes. zebul_75 uses the headroom of its range (q below 2^93
// suffices, its range ends at 2^75) for a step without any subtraction;
// zebul_95 keeps the residue below q for any q < 2^96 (montgomery96.h).
#include "gpu/kernel_common.h"
#include "gpu/montgomery96.h"

struct montgomery75 {
  TF_HD void residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
    pow2_mod_montgomery<1>(exp, k, exp_low_bits, e, r, q);
  }
};

struct montgomery96 {
  TF_HD void residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
    pow2_mod_montgomery<0>(exp, k, exp_low_bits, e, r, q);
  }
};

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_75(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
             int192 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  test_candidate<montgomery75>(i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                               start_exponent(start_power), d_RES);
}

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_95(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
             int192 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  test_candidate<montgomery96>(i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                               start_exponent(start_power), d_RES);
}

static int launch75(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return launch_batch96(zebul_75, a, stream, d_ktab, k);
}

static int launch95(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return launch_batch96(zebul_95, a, stream, d_ktab, k);
}

DEFINE_SIEVED_KERNEL(zebul_75, montgomery75::residue)
DEFINE_SIEVED_KERNEL(zebul_95, montgomery96::residue)

extern const class_kernel zebul_75_kernel = {launch75, residue_on_host<montgomery75>,
                                             zebul_75_launch_sieved};
extern const class_kernel zebul_95_kernel = {launch95, residue_on_host<montgomery96>,
                                             zebul_95_launch_sieved};
