// A program built whole for AVX2, as a unit given -mavx2 would be: its
// plain loops come out in AVX2 instructions under ordinary names, which
// tests/isa_check.sh must report.
#include <stdio.h>

static int values[1024];

int main(int argc, char **) {
  for (int i = 0; i < 1024; i++) values[i] = i * argc;
  int sum = 0;
  for (int i = 0; i < 1024; i++) sum += values[i] * values[i];
  printf("%d\n", sum);
  return 0;
}
