/*
 * Expands the kernel row lists into one constant table and answers questions about it: which row
 * has a number, what a row can run on, and which row suits an assignment. A choice starts in
 * choose_kernel, which hands the table and the currently allowed processor features to
 * choose_kernel_in; that filters the rows and returns a kernel number, not a pointer. The allowed
 * features are the detected ones cut down by a file-wide limit, so the limit has to be in place
 * before the first choice.
 */
#include "gpu/kernel_table.h"

#include <stddef.h>

#define TOVRIK_KERNEL_EXTERN(id, number, name, function, limb_bits, lowest, highest, cc, span, \
                             order, builds, ...)                                               \
  TOVRIK_IN_BUILDS(builds, extern const class_kernel function##_kernel;)
// The table below takes the address of these objects, so they are declared from the same row lists
// and under the same builds condition.
KERNEL_ROWS(TOVRIK_KERNEL_EXTERN)
CPU_KERNEL_ROWS(TOVRIK_KERNEL_EXTERN)
#undef TOVRIK_KERNEL_EXTERN

#define TOVRIK_KERNEL_GROUP_EXTERN(id, number, name, function, limb_bits, lowest, highest, cc,    \
                                   span, order, builds, ...)                                      \
  TOVRIK_IN_BUILDS(builds, void function##_group(unsigned int exp, const uint64_t *k,             \
                                                 unsigned int(*residue)[3], unsigned int(*q)[3]); \
                   uint64_t function##_hits(unsigned int exp, const uint64_t *k);)
CPU_KERNEL_ROWS(TOVRIK_KERNEL_GROUP_EXTERN)
#undef TOVRIK_KERNEL_GROUP_EXTERN

// A row of either family: the GPU kernels test one candidate per thread
// and need nothing of the processor, the native ones a group of their row's
// size, which they also offer as a function of their own, and need what
// their row says.
#define TOVRIK_KERNEL_ROW(number, name, function, limb_bits, lowest, highest, cc_major, span_max, \
                          order, builds, needs, family, group_size, group, hits)                  \
  TOVRIK_IN_BUILDS(                                                                               \
      builds,                                                                                     \
      {number, name, #function, limb_bits, lowest, highest, cc_major, span_max, order, family,    \
       &function##_kernel, group_size, group, hits, needs, TOVRIK_BUILDS_##builds}, )
#define TOVRIK_KERNEL_INFO(id, ...) \
  TOVRIK_KERNEL_ROW(__VA_ARGS__, CPU_FEATURES_BASELINE, KERNEL_FAMILY_GPU, 1, NULL, NULL)
#define TOVRIK_CPU_KERNEL_INFO(id, number, name, function, limb_bits, lowest, highest, cc, span, \
                               order, builds, needs, group_size)                                 \
  TOVRIK_KERNEL_ROW(number, name, function, limb_bits, lowest, highest, cc, span, order, builds, \
                    needs, KERNEL_FAMILY_CPU, group_size, &function##_group, &function##_hits)
const kernel_info kernel_table[] = {KERNEL_ROWS(TOVRIK_KERNEL_INFO)
                                        CPU_KERNEL_ROWS(TOVRIK_CPU_KERNEL_INFO)};
#undef TOVRIK_KERNEL_INFO
#undef TOVRIK_CPU_KERNEL_INFO
#undef TOVRIK_KERNEL_ROW

// Derived from the array, because the number of rows depends on the build.
const int kernel_count = (int)(sizeof kernel_table / sizeof kernel_table[0]);
static_assert(sizeof kernel_table / sizeof kernel_table[0] <= KERNEL_COUNT_MAX,
              "KERNEL_COUNT_MAX must cover every row");
#define TOVRIK_GROUP_BOUND(id, number, name, function, limb_bits, lowest, highest, cc, span, \
                           order, builds, ...)                                               \
  TOVRIK_IN_BUILDS(builds, static_assert(function##_group_size <= NATIVE_GROUP_MAX,          \
                                         "NATIVE_GROUP_MAX must cover " #function);)
CPU_KERNEL_ROWS(TOVRIK_GROUP_BOUND)
#undef TOVRIK_GROUP_BOUND

const kernel_info *kernel_by_number(int number) {
  // The first match wins, so numbers must be unique within a build; a number without a row here
  // gives NULL.
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].number == number) return &kernel_table[i];
  }
  return NULL;
}

const char *kernel_name(int number) {
  const kernel_info *k = kernel_by_number(number);
  return k != NULL ? k->name : "UNKNOWN kernel";
}

// Both ends are inclusive and one kernel must cover the whole range: a kernel for 64 to 76 serves
// 70 to 76 but not 70 to 77.
bool kernel_serves(const kernel_info *kernel, int bit_min, int bit_max) {
  return bit_min >= kernel->bit_min_lowest && bit_max <= kernel->bit_max_highest;
}

bool kernel_runs_with(const kernel_info *kernel, cpu_feature_mask features) {
  // Leaves the needed bits that are not on offer: needs 0b110 with features 0b010 leaves 0b100, so
  // the kernel can't run.
  return (kernel->needs & ~features) == 0;
}

bool kernel_runnable(const kernel_info *kernel) {
  return kernel_runs_with(kernel, kernel_features());
}

#define TOVRIK_CPU_FAMILY_INFO(id, setting, name, needs) {setting, name, needs},
const cpu_family_info cpu_family_table[] = {CPU_FAMILY_ROWS(TOVRIK_CPU_FAMILY_INFO)};
#undef TOVRIK_CPU_FAMILY_INFO
const int cpu_family_count = (int)(sizeof cpu_family_table / sizeof cpu_family_table[0]);

const cpu_family_info *cpu_family_by_setting(int setting) {
  for (int i = 0; i < cpu_family_count; i++) {
    if (cpu_family_table[i].setting == setting) return &cpu_family_table[i];
  }
  return NULL;
}

const cpu_family_info *cpu_family_best(cpu_feature_mask features) {
  // The scan keeps the last row whose needs are met, so the rows must be ordered from least to
  // most preferred. Row 0 is the answer when nothing matches.
  const cpu_family_info *best = &cpu_family_table[0];
  for (int i = 0; i < cpu_family_count; i++) {
    if ((cpu_family_table[i].needs & ~features) == 0) best = &cpu_family_table[i];
  }
  return best;
}

// Set once at start-up, before any worker runs a kernel.
static cpu_feature_mask kernel_feature_limit = CPU_FEATURES_ALL;

// A plain store without a lock, which is why it must not run alongside a choice.
void kernel_features_limit(cpu_feature_mask limit) { kernel_feature_limit = limit; }

// The AND can only take features away; a limit naming a feature the processor lacks does not add
// it.
cpu_feature_mask kernel_features(void) { return cpu_features() & kernel_feature_limit; }

// Works only from its arguments, so a choice can be computed for a table, processor or feature set
// other than the current one.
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
    // A zero in choice_cc_major or choice_span_max means that the row sets no such condition.
    if (k->choice_cc_major != 0 && k->choice_cc_major != compute_capability_major) continue;
    // The span is the difference of the bounds: 70 to 73 counts as 3 and is refused by a row whose
    // maximum is 2.
    if (k->choice_span_max != 0 && bit_max - bit_min > k->choice_span_max) continue;
    // The lowest order wins, and the strict comparison leaves a tie to the earlier row.
    if (best == NULL || k->choice_order < best->choice_order) best = k;
  }
  // Assignments never reach beyond the widest kernel; should one, it gets
  // the family's kernel of the last place, as the rules always gave.
  if (best == NULL) {
    // This pass drops the range, compute capability and span conditions but keeps family and
    // features, so the number returned still belongs to a kernel the processor can run.
    for (int i = 0; i < count; i++) {
      const kernel_info *k = &table[i];
      if (k->family != family || !kernel_runs_with(k, features)) continue;
      if (best == NULL || k->choice_order > best->choice_order) best = k;
    }
  }
  // Relies on the table holding at least one runnable GPU row; with none, best would still be NULL
  // here.
  return best->number;
}

// Reads the features on each call, so the limit applies here just as in kernel_runnable.
int choose_kernel(int family, int compute_capability_major, int bit_min, int bit_max) {
  return choose_kernel_in(kernel_table, kernel_count, kernel_features(), family,
                          compute_capability_major, bit_min, bit_max);
}
