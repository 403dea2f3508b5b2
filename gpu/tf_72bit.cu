// The kernel "71bit_mul24" (zebul_71): 24-bit limbs and 24 x 24-bit limb
// products, float long division.
#include "gpu/arith72.h"
#include "gpu/class_runner.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_common.h"
#include "gpu/kernel_launch.h"

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_71(unsigned int exp, int72 k_batch, unsigned int *ktab, int exp_low_bits,
             int144 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  // k = k_batch + ktab[i] * 4620, with k_batch in 24-bit limbs.
  u64 k = ((u64)k_batch.d2 << 48) + ((u64)(k_batch.d1 & LIMB24_MASK) << 24) +
          (k_batch.d0 & LIMB24_MASK) + (u64)ktab[i] * 4620u;
  u32 r[3], q[3];
  pow2_mod72(exp, k, exp_low_bits, start_exponent72(start_power), r, q);
  if (residue_is_one(r)) record_factor(d_RES, i, q[2], q[1], q[0]);
}

int launch_zebul_71(cudaStream_t stream, int threads_per_grid, unsigned int exp, int72 k_batch,
                    unsigned int *ktab, int exp_low_bits, int144 start_power,
                    unsigned int *d_RES) {
  void *args[] = {&exp, &k_batch, &ktab, &exp_low_bits, &start_power, &d_RES};
  return (int)cudaLaunchKernel(zebul_71, batch_grid(threads_per_grid), dim3(THREADS_PER_BLOCK), args, 0, stream);
}

static int launch_batch(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                        uint64_t k) {
  return launch_zebul_71(stream, a->threads_per_grid, a->exp, k_batch_72(k), d_ktab,
                         a->exp_low_bits, start_power_144(a->start_exponent), a->d_RES);
}

static const class_kernel kernel = {launch_batch, 1};

int run_class_71(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max, mystuff_t *m) {
  return run_class(&kernel, exp, bit_min, k_start, k_max, m);
}
