// The CPU build's AVX-512 IFMA native kernel "ifma52_mont104"
// (ifma52_mont104): the arithmetic of ifma52_arith.h, IFMA52_GROUP
// candidates per group, behind the same launch contract as the GPU kernels
// (native_kernel.h). Its row in the kernel table needs AVX-512F and IFMA.
#include "gpu/ifma52_arith.h"
#include "gpu/native_kernel.h"

// The lane a test corrupts (-1: none); read once per group.
int ifma52_fault_lane = -1;

static_assert(ifma52_mont104_group_size == IFMA52_GROUP, "the row's group is the arithmetic's");

static void group_mont104(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q) {
  ifma52_group<IFMA52_VECTORS>(exp, k, residue, q, ifma52_fault_lane);
}

DEFINE_NATIVE_KERNEL(ifma52_mont104, group_mont104)
