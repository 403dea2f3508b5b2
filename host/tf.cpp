#include "host/tf.h"

#include <stdio.h>

int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel) {
  (void)mystuff;
  (void)test_class;
  (void)test_k;
  (void)kernel;
  printf("tf(%u, %d, %d, ...);\n", exp, bit_min, bit_max);
  printf("ERROR: this build cannot factor yet\n");
  return TF_FATAL;
}
