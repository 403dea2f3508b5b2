// Prints the number of runs the full self-test (-st) makes with the kernels
// of a family, `gpu` or `cpu`, as run_selftest counts them from the tables
// of known factors and of kernels; `cpu N` counts them with CPUKernels=N
// (2 and up: one family of native kernels and its fallbacks), and exits 3
// when this processor cannot run that family. tests/full_selftest.sh asks it
// what to expect, so that no count is written down by hand beside the
// tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gpu/kernel_table.h"
#include "host/driver/selftest.h"

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "gpu") == 0) {
    printf("%d\n", selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_GPU));
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "cpu") == 0) {
    printf("%d\n", selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU));
    return 0;
  }
  const cpu_family_info *family =
      argc == 3 && strcmp(argv[1], "cpu") == 0 ? cpu_family_by_setting(atoi(argv[2])) : NULL;
  if (family != NULL) {
    if ((family->needs & ~cpu_features()) != 0) {
      fprintf(stderr, "this CPU lacks %s for the %s kernels\n",
              cpu_feature_names(family->needs & ~cpu_features()).text, family->name);
      return 3;
    }
    kernel_features_limit(family->needs);
    printf("%d\n", selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU));
    return 0;
  }
  fprintf(stderr, "usage: %s gpu|cpu [CPUKernels value]\n", argc > 0 ? argv[0] : "selftest_count");
  return 2;
}
