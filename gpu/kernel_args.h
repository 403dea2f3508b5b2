// The launch arguments the class runners derive: per class the exponent's
// split into a start power and low bits, per launch the batch's k in the
// kernel's limb format.
#ifndef TOVRIK_KERNEL_ARGS_H
#define TOVRIK_KERNEL_ARGS_H

#include <stdint.h>

#include "gpu/kernel_types.h"

// exp_low_bits and the start exponent e = exp >> exp_low_bits: the first
// prefix of exp's bits that is at least 20 and at least bit_min.
int exp_low_bits_for(unsigned int exp, int bit_min, int *start_exponent);

// 2^e as six 32-bit limbs (e < 192) or six 24-bit limbs (e < 144).
int192 start_power_192(int e);
int144 start_power_144(int e);

int96 k_batch_96(uint64_t k);
int72 k_batch_72(uint64_t k);

#endif
