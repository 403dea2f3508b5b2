// Prints the number of runs the full self-test (-st) makes with the kernels
// of a family, `gpu` or `cpu`, as run_selftest counts them from the tables
// of known factors and of kernels. tests/full_selftest.sh asks it what to
// expect, so that no count is written down by hand beside the tables.
#include <stdio.h>
#include <string.h>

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
  fprintf(stderr, "usage: %s gpu|cpu\n", argc > 0 ? argv[0] : "selftest_count");
  return 2;
}
