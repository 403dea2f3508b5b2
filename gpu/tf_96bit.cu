// The kernels "75bit_mul32" (zebul_75) and "95bit_mul32" (zebul_95): 32-bit
// limbs, Montgomery squarings from a start value that the float long
// division computes. This unit is built twice, once for each
// kernel (TF_96BIT_KERNEL = 75 or 95), and each build holds only its kernel.
#include "gpu/montgomery96.h"
#include "gpu/class_runner.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_common.h"
#include "gpu/kernel_launch.h"

#if TF_96BIT_KERNEL == 75
#define ZEBUL zebul_75
#define LAUNCH launch_zebul_75
#define RUN_CLASS run_class_75
#elif TF_96BIT_KERNEL == 95
#define ZEBUL zebul_95
#define LAUNCH launch_zebul_95
#define RUN_CLASS run_class_95
#else
#error "TF_96BIT_KERNEL must be 75 or 95"
#endif

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    ZEBUL(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
          int192 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  u64 k = thread_k96(k_batch, ktab, i);
  u32 r[3], q[3];
  pow2_mod96_montgomery(exp, k, exp_low_bits, start_exponent(start_power), r, q);
  if (residue_is_one(r)) record_factor(d_RES, i, q[2], q[1], q[0]);
}

int LAUNCH(cudaStream_t stream, int threads_per_grid, unsigned int exp, int96 k_batch,
           unsigned int *ktab, int exp_low_bits, int192 start_power, unsigned int *d_RES) {
  void *args[] = {&exp, &k_batch, &ktab, &exp_low_bits, &start_power, &d_RES};
  return (int)cudaLaunchKernel(ZEBUL, batch_grid(threads_per_grid), dim3(THREADS_PER_BLOCK), args, 0, stream);
}

static int launch_batch(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                        uint64_t k) {
  return LAUNCH(stream, a->threads_per_grid, a->exp, k_batch_96(k), d_ktab, a->exp_low_bits,
                start_power_192(a->start_exponent), a->d_RES);
}

static const class_kernel kernel = {launch_batch, 0};

int RUN_CLASS(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max, mystuff_t *m) {
  return run_class(&kernel, exp, bit_min, k_start, k_max, m);
}
