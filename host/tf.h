// tf: one exponent over one bit range.
#ifndef TOVRIK_TF_H
#define TOVRIK_TF_H

#include <stdint.h>

#include "host/mystuff.h"

// The result of tf that ends the program: a GPU error or an unknown kernel.
#define TF_FATAL 123456

int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel);

#endif
