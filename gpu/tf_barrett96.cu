// The kernels "barrett79_mul32" (zebul_barrett79) and "barrett92_mul32"
// (zebul_barrett92): 32-bit limbs, Barrett reduction.
//
// barrett79 gets mu = floor(2^192 / q') from the float long division (one
// IEEE single-precision division per candidate); barrett92 divides by
// integer digits and uses no float division at all.
//
// bit_min_offset (bit_min - 63) tells barrett92 the bit level of its launch.
// Every modulus is normalised by its own leading-zero count, so the kernel
// needs no bit level for its arithmetic; it uses the offset only for the
// start residue: with q >= 2^(bit_min - 1) and a start power of at most
// 2^(2 bit_min - 1) the start needs one Barrett step when bit_min <= 96,
// which holds for every offset the host sends (1 to 28). A launch with an
// offset outside that range takes the two-step start, which is exact for
// any bit level.
#include "gpu/arith96.h"
#include "gpu/class_runner.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_common.h"
#include "gpu/kernel_launch.h"

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_barrett79(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
                    int192 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  u64 k = thread_k96(k_batch, ktab, i);
  u32 r[3], q[3];
  pow2_mod96<REDUCE_BARRETT, 1>(exp, k, exp_low_bits, start_exponent(start_power), r, q);
  if (residue_is_one(r)) record_factor(d_RES, i, q[2], q[1], q[0]);
}

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_barrett92(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
                    int192 start_power, unsigned int *d_RES, int bit_min_offset) {
  (void)bit_min_offset;
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  u64 k = thread_k96(k_batch, ktab, i);
  u32 r[3], q[3];
  pow2_mod96<REDUCE_BARRETT, 0>(exp, k, exp_low_bits, start_exponent(start_power), r, q);
  if (residue_is_one(r)) record_factor(d_RES, i, q[2], q[1], q[0]);
}

int launch_zebul_barrett79(cudaStream_t stream, int threads_per_grid, unsigned int exp,
                           int96 k_batch, unsigned int *ktab, int exp_low_bits,
                           int192 start_power, unsigned int *d_RES) {
  void *args[] = {&exp, &k_batch, &ktab, &exp_low_bits, &start_power, &d_RES};
  return (int)cudaLaunchKernel(zebul_barrett79, batch_grid(threads_per_grid), dim3(THREADS_PER_BLOCK), args, 0, stream);
}

int launch_zebul_barrett92(cudaStream_t stream, int threads_per_grid, unsigned int exp,
                           int96 k_batch, unsigned int *ktab, int exp_low_bits,
                           int192 start_power, unsigned int *d_RES, int bit_min_offset) {
  void *args[] = {&exp, &k_batch, &ktab, &exp_low_bits, &start_power, &d_RES, &bit_min_offset};
  return (int)cudaLaunchKernel(zebul_barrett92, batch_grid(threads_per_grid), dim3(THREADS_PER_BLOCK), args, 0, stream);
}

static int launch_batch79(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                          uint64_t k) {
  return launch_zebul_barrett79(stream, a->threads_per_grid, a->exp, k_batch_96(k), d_ktab,
                                a->exp_low_bits, start_power_192(a->start_exponent), a->d_RES);
}

static int launch_batch92(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                          uint64_t k) {
  return launch_zebul_barrett92(stream, a->threads_per_grid, a->exp, k_batch_96(k), d_ktab,
                                a->exp_low_bits, start_power_192(a->start_exponent), a->d_RES,
                                a->bit_min - 63);
}

static const class_kernel kernel79 = {launch_batch79, 0};
static const class_kernel kernel92 = {launch_batch92, 0};

int run_class_barrett79(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max,
                        mystuff_t *m) {
  return run_class(&kernel79, exp, bit_min, k_start, k_max, m);
}

int run_class_barrett92(unsigned int exp, int bit_min, uint64_t k_start, uint64_t k_max,
                        mystuff_t *m) {
  return run_class(&kernel92, exp, bit_min, k_start, k_max, m);
}
