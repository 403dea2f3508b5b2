// The kernel "71bit_mul24" (zebul_71): 24-bit limbs and 24 x 24-bit limb
// products, float long division.
#include "gpu/arith72.h"
#include "gpu/kernel_common.h"

struct arith72 {
  TF_HD void residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
    pow2_mod72(exp, k, exp_low_bits, e, r, q);
  }
};

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_71(unsigned int exp, int72 k_batch, unsigned int *ktab, int exp_low_bits,
             int144 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  test_candidate<arith72>(i, exp, thread_k72(k_batch, ktab, i), exp_low_bits,
                          start_exponent72(start_power), d_RES);
}

static int launch(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                  uint64_t k) {
  unsigned int exp = a->exp;
  int72 k_batch = k_batch_72(k);
  int exp_low_bits = a->exp_low_bits;
  int144 start_power = start_power_144(a->start_exponent);
  unsigned int *d_RES = a->d_RES;
  void *args[] = {&exp, &k_batch, &d_ktab, &exp_low_bits, &start_power, &d_RES};
  return (int)cudaLaunchKernel(zebul_71, batch_grid(a->threads_per_grid), dim3(THREADS_PER_BLOCK),
                               args, 0, stream);
}

DEFINE_SIEVED_KERNEL(zebul_71, arith72::residue)

extern const class_kernel zebul_71_kernel = {launch, residue_on_host<arith72>,
                                             zebul_71_launch_sieved};
