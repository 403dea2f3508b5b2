// Every factor a kernel reports is proved on the host before anything
// records it, with arithmetic of its own that shares nothing with the
// kernels: a wrong factor from a faulty device or kernel must never reach
// results.txt, where it would cost the project far more than a missed one.
#ifndef TOVRIK_FACTOR_PROOF_H
#define TOVRIK_FACTOR_PROOF_H

#include <stdint.h>

#include "host/common/factor_list.h"
#include "host/common/wide_uint.h"

// 1 when q = 2 k exp + 1 with k in residue class cls (mod CLASS_COUNT) and
// q divides 2^exp - 1, else 0. q must be below 2^96.
int factor_proved(unsigned int exp, u128 q, int cls);

// 1 when q < 2^96 is prime (Miller-Rabin to the first 20 prime bases: a
// "composite" verdict is certain, a prime one wrong with a chance far below
// any hardware fault's), else 0.
int factor_is_prime(u128 q);

// q from its decimal text (at most 29 digits); 0 for anything else.
u128 factor_from_decimal(const char *text);

// Whether the factor with this decimal text is composite, and if so, a note
// line naming the factors it is the product of among the range's factors
// reported so far, or saying that they are not among them. Writes the line
// (with its line end) to note and returns 1, or returns 0 for a prime.
int composite_factor_note(unsigned int exp, const char *decimal, const factor_list *known,
                          char *note, int size);

#endif
