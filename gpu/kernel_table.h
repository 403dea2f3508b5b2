// The one table of the kernels: every fact the host, the self-test, the
// tests, the benchmarks and tools/kernel_cost.py need about a kernel stands
// in its row, and nothing outside this table and the kernel's own unit
// names a kernel. A new kernel is a row here and a unit that defines
// `<function>_kernel`.
#ifndef TOVRIK_KERNEL_TABLE_H
#define TOVRIK_KERNEL_TABLE_H

#include "gpu/kernel_launch.h"

// One ROW per kernel, in the order of their numbers:
//   id, number, shown name, kernel function, limb bits of the result words,
//   the bit levels it serves (lowest bit_min, highest bit_max),
//   and its rule in the automatic choice: only on devices of this major
//   compute capability (0: any), only for ranges of at most this many bit
//   levels (0: any), and its place in the order in which the rules are tried.
// The choice takes the first kernel in that order that serves the range
// and whose conditions hold.
#define KERNEL_ROWS(ROW)                                                                  \
  ROW(KERNEL_71BIT_MUL24, 1, "71bit_mul24", zebul_71, 24, 1, 71, 1, 0, 1)                 \
  ROW(KERNEL_75BIT_MUL32, 2, "75bit_mul32", zebul_75, 32, 1, 75, 0, 0, 3)                 \
  ROW(KERNEL_95BIT_MUL32, 3, "95bit_mul32", zebul_95, 32, 1, 95, 0, 0, 5)                 \
  ROW(KERNEL_BARRETT79_MUL32, 4, "barrett79_mul32", zebul_barrett79, 32, 64, 79, 0, 0, 2) \
  ROW(KERNEL_BARRETT92_MUL32, 5, "barrett92_mul32", zebul_barrett92, 32, 64, 92, 0, 1, 4)

// Kernel numbers; KERNEL_AUTO asks tf to choose.
enum kernel_number {
  KERNEL_AUTO = 0,
#define TOVRIK_KERNEL_NUMBER(id, number, ...) id = number,
  KERNEL_ROWS(TOVRIK_KERNEL_NUMBER)
#undef TOVRIK_KERNEL_NUMBER
};

struct kernel_info {
  int number;
  const char *name;      // shown in the run's lines and the results
  const char *function;  // the __global__ function
  int limb_bits;         // 24 or 32: the limbs of the factor's result words
  int bit_min_lowest;
  int bit_max_highest;
  int choice_cc_major;
  int choice_span_max;
  int choice_order;
  const class_kernel *kernel;
};

extern const kernel_info kernel_table[];
extern const int kernel_count;
// The number of rows, for arrays of kernels.
#define KERNEL_COUNT_MAX 16

// The row of a kernel number; NULL for an unknown number.
const kernel_info *kernel_by_number(int number);

// The shown name, "UNKNOWN kernel" for an unknown number.
const char *kernel_name(int number);

// Whether the kernel's arithmetic covers every q of [2^bit_min, 2^bit_max).
bool kernel_serves(const kernel_info *kernel, int bit_min, int bit_max);

// The automatic kernel choice for a range on a device of this major compute
// capability.
int choose_kernel(int compute_capability_major, int bit_min, int bit_max);

#endif
