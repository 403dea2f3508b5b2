// The CPU build's native kernels "cpu64_mont64" (cpu64_mont64), "cpu64_mont80"
// (cpu64_mont80) and "cpu64_mont96" (cpu64_mont96): the arithmetic of
// cpu64_arith.h behind the same launch contract as the GPU kernels
// (native_kernel.h), on the x86-64 baseline.
#include "gpu/cpu64_arith.h"
#include "gpu/native_kernel.h"

static cpu64_u64 group_mont64(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q) {
  cpu64_u128 r[CPU64_GROUP], qs[CPU64_GROUP];
  cpu64_group_mont64<CPU64_GROUP>(exp, k, r, qs);
  return native_hits<CPU64_GROUP>(r, qs, residue, q);
}

static cpu64_u64 group_mont80(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q) {
  cpu64_u128 r[CPU64_GROUP], qs[CPU64_GROUP];
  cpu64_group_mont128<CPU64_GROUP, false>(exp, k, r, qs);
  return native_hits<CPU64_GROUP>(r, qs, residue, q);
}

static cpu64_u64 group_mont96(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q) {
  cpu64_u128 r[CPU64_GROUP], qs[CPU64_GROUP];
  cpu64_group_mont128<CPU64_GROUP, true>(exp, k, r, qs);
  return native_hits<CPU64_GROUP>(r, qs, residue, q);
}

DEFINE_NATIVE_KERNEL(cpu64_mont64, group_mont64)
DEFINE_NATIVE_KERNEL(cpu64_mont80, group_mont80)
DEFINE_NATIVE_KERNEL(cpu64_mont96, group_mont96)
