#include "host/driver/selftest.h"

#include <stdio.h>

#include "host/run/tf.h"

const known_factor selftest_short_rows[] = {
    {49635893, 67, 2822192209735ULL},          {51375383, 69, 6940180143997ULL},
    {47644171, 70, 24735972078953ULL},         {51038681, 71, 40470748619263ULL},
    {53076719, 73, 120985819416700ULL},        {53123843, 74, 341136139967028ULL},
    {3321928703u, 90, 216815004777177520ULL},  {3321931973u, 92, 1239904465059470560ULL},
    {3321928619u, 94, 5842180456452690237ULL},
};
const int selftest_short_row_count =
    (int)(sizeof selftest_short_rows / sizeof selftest_short_rows[0]);

int (*selftest_tf)(unsigned int, int, int, mystuff_t *, int, uint64_t, int) = tf;

int selftest_kernels(int b, int kernels[KERNEL_COUNT_MAX]) {
  int n = 0;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_serves(&kernel_table[i], b, b + 1)) kernels[n++] = kernel_table[i].number;
  }
  return n;
}

int run_selftest(mystuff_t *mystuff, int selection) {
  const known_factor *rows = selection == SELFTEST_SHORT ? selftest_short_rows : known_factors;
  int count = selection == SELFTEST_SHORT ? selftest_short_row_count : known_factor_count;
  // The kernels of the family the runs choose from.
  const int family = mystuff->cpu_kernels == 1 ? KERNEL_FAMILY_CPU : KERNEL_FAMILY_GPU;
  int tests = 0, successes = 0, no_factor = 0, wrong_factor = 0, unknown = 0;
  for (int i = 0; i < count; i++) {
    const known_factor &row = rows[i];
    int kernels[KERNEL_COUNT_MAX];
    int n = selftest_kernels(row.bit_min, kernels);
    for (int j = 0; j < n; j++) {
      if (kernel_by_number(kernels[j])->family != family) continue;
      if (!kernel_runnable(kernel_by_number(kernels[j]))) continue;
      int result = selftest_tf(row.exp, row.bit_min, row.bit_min + 1, mystuff,
                               (int)(row.k % CLASS_COUNT), row.k, kernels[j]);
      tests++;
      if (result == TF_SELFTEST_PASSED)
        successes++;
      else if (result == TF_SELFTEST_NO_FACTOR)
        no_factor++;
      else if (result == TF_SELFTEST_WRONG_FACTOR)
        wrong_factor++;
      else if (result == TF_FATAL)
        return TF_FATAL;
      else
        unknown++;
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
    return 0;
  }
  printf("selftest FAILED!\n\n");
  return 1;
}
