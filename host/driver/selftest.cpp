#include "host/driver/selftest.h"

#include <stdio.h>

#include "host/run/tf.h"

tf_outcome (*selftest_tf)(const tf_request *, tf_context *) = tf;

int selftest_kernels(int b, int kernels[KERNEL_COUNT_MAX]) {
  int n = 0;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_serves(&kernel_table[i], b, b + 1)) kernels[n++] = kernel_table[i].number;
  }
  return n;
}

// The kernels of one family among those of the bit level that this
// processor runs, in the order of their numbers. The runs and their count
// both take them from here, so that the count is always that of the runs.
static int family_kernels(int bit_min, int family, int kernels[KERNEL_COUNT_MAX]) {
  int all[KERNEL_COUNT_MAX];
  int n = selftest_kernels(bit_min, all), m = 0;
  for (int j = 0; j < n; j++) {
    const kernel_info *kernel = kernel_by_number(all[j]);
    if (kernel->family == family && kernel_runnable(kernel)) kernels[m++] = all[j];
  }
  return m;
}

static const known_factor *selection_rows(selftest_selection selection, int *count) {
  *count = selection == SELFTEST_SHORT ? selftest_short_row_count : known_factor_count;
  return selection == SELFTEST_SHORT ? selftest_short_rows : known_factors;
}

int selftest_run_count(selftest_selection selection, int family) {
  int count;
  const known_factor *rows = selection_rows(selection, &count);
  int runs = 0;
  for (int i = 0; i < count; i++) {
    int kernels[KERNEL_COUNT_MAX];
    runs += family_kernels(rows[i].bit_min, family, kernels);
  }
  return runs;
}

selftest_result run_selftest(tf_context *context, selftest_selection selection) {
  int count;
  const known_factor *rows = selection_rows(selection, &count);
  // The kernels of the family the runs choose from.
  const int family = context->config->cpu_kernels != 0 ? KERNEL_FAMILY_CPU : KERNEL_FAMILY_GPU;
  int tests = 0, successes = 0, no_factor = 0, wrong_factor = 0, unknown = 0;
  for (int i = 0; i < count; i++) {
    const known_factor &row = rows[i];
    int kernels[KERNEL_COUNT_MAX];
    int n = family_kernels(row.bit_min, family, kernels);
    for (int j = 0; j < n; j++) {
      const tf_request request = {row.exp, row.bit_min, row.bit_min + 1, kernels[j], row.k,
                                  "",      false};
      const tf_outcome outcome = selftest_tf(&request, context);
      tests++;
      if (outcome.end == TF_FATAL) return SELFTEST_FATAL;
      // A run that did not end with a verdict is neither passed nor failed
      // in a known way.
      if (outcome.end != TF_DONE || outcome.verdict == SELFTEST_NOT_JUDGED)
        unknown++;
      else if (outcome.verdict == SELFTEST_PASSED)
        successes++;
      else if (outcome.verdict == SELFTEST_NO_FACTOR)
        no_factor++;
      else
        wrong_factor++;
    }
  }
  printf("Selftest statistics\n");
  printf("  number of tests           %d\n", tests);
  printf("  successfull tests         %d\n", successes);
  if (no_factor > 0) printf("  no factor found           %d\n", no_factor);
  if (wrong_factor > 0) printf("  wrong factor reported     %d\n", wrong_factor);
  if (unknown > 0) printf("  unknown return value      %d\n", unknown);
  printf("\n");
  if (successes == tests) {
    printf("selftest PASSED!\n\n");
    return SELFTEST_ALL_PASSED;
  }
  printf("selftest FAILED!\n\n");
  return SELFTEST_FAILED;
}
