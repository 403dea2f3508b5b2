// The CPU build's AVX2 native kernel "avx2_mont90" (avx2_mont90): the
// arithmetic of avx2_arith.h, AVX2_GROUP candidates a group, behind the
// same launch contract as the other native kernels (native_kernel.h). Its
// table row needs AVX2: the unit is built for the baseline, and only the
// group function's own code uses the vector instructions.
#include "gpu/avx2_arith.h"
#include "gpu/native_kernel.h"

int avx2_fault_lane = -1;

static_assert(avx2_mont90_group_size == AVX2_GROUP, "the table row's group is the arithmetic's");

static cpu64_u64 group_mont90(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q) {
  cpu64_u128 r[AVX2_GROUP], qs[AVX2_GROUP];
  avx2_group_mont90<AVX2_VECTORS>(exp, k, r, qs);
  return native_hits<AVX2_GROUP>(r, qs, residue, q);
}
DEFINE_NATIVE_KERNEL(avx2_mont90, group_mont90)
