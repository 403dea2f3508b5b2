// The factors a class left in the result array: their decimal text, their
// report, and the self-test's store h_RES.
#ifndef TOVRIK_FACTOR_REPORT_H
#define TOVRIK_FACTOR_REPORT_H

#include "gpu/kernel_types.h"
#include "host/common/mystuff.h"

// Decimal digits of a factor, most significant first, "0" for zero. The
// buffer holds at least 30 characters.
void int96_to_decimal(int96 factor, char *text);
// The same for three 24-bit limbs (the 24-bit kernel's result words).
void int72_to_decimal(int72 factor, char *text);

// Walks t_RES in row and slot order, reports every factor and
// fills h_RES (which the caller zeroed at the start of the class). The slot
// words are 24-bit limbs when limb24 is set. Returns the number of factors
// reported, those beyond the ten of a row included.
int report_factors(mystuff_t *mystuff, unsigned int exp, int limb24);

// The same for the rows of t_RES listed in rows, count of them in ascending
// order: the rows that hold factors, as the class's read-back found them.
// The other rows of t_RES are not read.
int report_factor_rows(mystuff_t *mystuff, unsigned int exp, int limb24, const unsigned int *rows,
                       int count);

#endif
