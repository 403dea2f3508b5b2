#include "gpu/kernel_table.h"

#include <stddef.h>

#ifndef TOVRIK_CUDA
#include "gpu/cpu64_arith.h"
#endif

#define TOVRIK_KERNEL_EXTERN(id, number, name, function, ...) \
  extern const class_kernel function##_kernel;
KERNEL_ROWS(TOVRIK_KERNEL_EXTERN)
CPU_KERNEL_ROWS(TOVRIK_KERNEL_EXTERN)
#undef TOVRIK_KERNEL_EXTERN

#define TOVRIK_KERNEL_GROUP_EXTERN(id, number, name, function, ...)                     \
  void function##_group(unsigned int exp, const uint64_t *k, unsigned int(*residue)[3], \
                        unsigned int(*q)[3]);
CPU_KERNEL_ROWS(TOVRIK_KERNEL_GROUP_EXTERN)
#undef TOVRIK_KERNEL_GROUP_EXTERN

// A row of either family: the GPU kernels test one candidate per thread
// and need nothing of the processor, the native ones a group of
// CPU64_GROUP, which they also offer as a function of their own, and need
// what their row says.
#define TOVRIK_KERNEL_ROW(number, name, function, limb_bits, lowest, highest, cc_major, span_max, \
                          order, needs, family, group_size, group)                                \
  {number,   name,  #function, limb_bits,          lowest,     highest, cc_major,                 \
   span_max, order, family,    &function##_kernel, group_size, group,   needs},
#define TOVRIK_KERNEL_INFO(id, ...) \
  TOVRIK_KERNEL_ROW(__VA_ARGS__, CPU_FEATURES_BASELINE, KERNEL_FAMILY_GPU, 1, NULL)
#define TOVRIK_CPU_KERNEL_INFO(id, number, name, function, ...)                          \
  TOVRIK_KERNEL_ROW(number, name, function, __VA_ARGS__, KERNEL_FAMILY_CPU, CPU64_GROUP, \
                    &function##_group)
const kernel_info kernel_table[] = {KERNEL_ROWS(TOVRIK_KERNEL_INFO)
                                        CPU_KERNEL_ROWS(TOVRIK_CPU_KERNEL_INFO)};
#undef TOVRIK_KERNEL_INFO
#undef TOVRIK_CPU_KERNEL_INFO
#undef TOVRIK_KERNEL_ROW

const int kernel_count = (int)(sizeof kernel_table / sizeof kernel_table[0]);
static_assert(sizeof kernel_table / sizeof kernel_table[0] <= KERNEL_COUNT_MAX,
              "KERNEL_COUNT_MAX must cover every row");

const kernel_info *kernel_by_number(int number) {
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].number == number) return &kernel_table[i];
  }
  return NULL;
}

const char *kernel_name(int number) {
  const kernel_info *k = kernel_by_number(number);
  return k != NULL ? k->name : "UNKNOWN kernel";
}

bool kernel_serves(const kernel_info *kernel, int bit_min, int bit_max) {
  return bit_min >= kernel->bit_min_lowest && bit_max <= kernel->bit_max_highest;
}

bool kernel_runs_with(const kernel_info *kernel, cpu_feature_mask features) {
  return (kernel->needs & ~features) == 0;
}

bool kernel_runnable(const kernel_info *kernel) { return kernel_runs_with(kernel, cpu_features()); }

int choose_kernel_in(const kernel_info *table, int count, cpu_feature_mask features, int family,
                     int compute_capability_major, int bit_min, int bit_max) {
  // A family of which this processor runs no kernel chooses among the GPU
  // kernels, which every processor runs.
  bool family_runs = false;
  for (int i = 0; i < count; i++) {
    if (table[i].family == family && kernel_runs_with(&table[i], features)) family_runs = true;
  }
  if (!family_runs) family = KERNEL_FAMILY_GPU;
  const kernel_info *best = NULL;
  for (int i = 0; i < count; i++) {
    const kernel_info *k = &table[i];
    if (k->family != family || !kernel_runs_with(k, features)) continue;
    if (!kernel_serves(k, bit_min, bit_max)) continue;
    if (k->choice_cc_major != 0 && k->choice_cc_major != compute_capability_major) continue;
    if (k->choice_span_max != 0 && bit_max - bit_min > k->choice_span_max) continue;
    if (best == NULL || k->choice_order < best->choice_order) best = k;
  }
  // Assignments never reach beyond the widest kernel; should one, it gets
  // the family's kernel of the last place, as the rules always gave.
  if (best == NULL) {
    for (int i = 0; i < count; i++) {
      const kernel_info *k = &table[i];
      if (k->family != family || !kernel_runs_with(k, features)) continue;
      if (best == NULL || k->choice_order > best->choice_order) best = k;
    }
  }
  return best->number;
}

int choose_kernel(int family, int compute_capability_major, int bit_min, int bit_max) {
  return choose_kernel_in(kernel_table, kernel_count, cpu_features(), family,
                          compute_capability_major, bit_min, bit_max);
}
