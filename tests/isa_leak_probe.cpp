// A program built whole for AVX2, as a unit given -mavx2 would be: its
// plain floating-point arithmetic comes out in VEX-encoded instructions
// under an ordinary name (and its loops in AVX2 ones where they vectorise),
// which tests/isa_check.sh must report.
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  const double scale = argc > 1 ? atof(argv[1]) : 1.5;
  double sum = 0;
  for (int i = 0; i < 1024; i++) sum += scale * i;
  printf("%f\n", sum);
  return 0;
}
