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

// N: the top bit of the normalised modulus; MU_FROM_FLOAT: mu by the float
// long division rather than integer digits.
template <int N, int MU_FROM_FLOAT>
struct barrett96 {
  TF_HD void residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
    pow2_mod_barrett<N, MU_FROM_FLOAT>(exp, k, exp_low_bits, e, r, q);
  }
};

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_barrett79(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
                    int192 start_power, unsigned int *d_RES) {
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  test_candidate<barrett96<79, 1> >(i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                                    start_exponent(start_power), d_RES);
}

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    zebul_barrett92(unsigned int exp, int96 k_batch, unsigned int *ktab, int exp_low_bits,
                    int192 start_power, unsigned int *d_RES, int bit_min_offset) {
  (void)bit_min_offset;
  u32 i = blockIdx.x * THREADS_PER_BLOCK + threadIdx.x;
  test_candidate<barrett96<92, 0> >(i, exp, thread_k96(k_batch, ktab, i), exp_low_bits,
                                    start_exponent(start_power), d_RES);
}

static int launch79(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return launch_batch96(zebul_barrett79, a, stream, d_ktab, k);
}

static int launch92(const class_launch_args *a, cudaStream_t stream, unsigned int *d_ktab,
                    uint64_t k) {
  return launch_batch96(zebul_barrett92, a, stream, d_ktab, k, a->bit_min - 63);
}

typedef barrett96<79, 1> barrett79;
typedef barrett96<92, 0> barrett92;
DEFINE_SIEVED_KERNEL(zebul_barrett79, barrett79::residue)
DEFINE_SIEVED_KERNEL(zebul_barrett92, barrett92::residue)

extern const class_kernel zebul_barrett79_kernel = {launch79, residue_on_host<barrett79>,
                                                    zebul_barrett79_launch_sieved};
extern const class_kernel zebul_barrett92_kernel = {launch92, residue_on_host<barrett92>,
                                                    zebul_barrett92_launch_sieved};
