// The factors a class left in the result array: their decimal text, their
// report, and the range's first factors for the self-test's verdict.
#ifndef TOVRIK_FACTOR_REPORT_H
#define TOVRIK_FACTOR_REPORT_H

#include "gpu/kernel_types.h"
#include "host/run/range_state.h"
#include "host/run/report.h"

// Decimal digits of a factor, most significant first, "0" for zero. The
// buffer holds at least 30 characters.
void int96_to_decimal(int96 factor, char *text);
// The same for three 24-bit limbs (the 24-bit kernel's result words).
void int72_to_decimal(int72 factor, char *text);

// Walks the host's copy of a result array, `rows` rows, in row and slot
// order, reports every factor and fills range->first_factors (which the
// caller zeroed at the start of the class). The slot words are 24-bit limbs
// when limb24 is set. Returns the number of factors reported, those beyond
// the ten of a row included. A recorded run proves each factor first: one
// that fails counts in range->false_factors and is not reported.
int report_factors(const report_sink *sink, range_state *range, const unsigned int *results,
                   int rows, unsigned int exp, int limb24);

// The same for the rows listed in `listed`, count of them in ascending
// order: the rows that hold factors, as the class's read-back found them.
// The other rows of the array are not read.
int report_factor_rows(const report_sink *sink, range_state *range, const unsigned int *results,
                       unsigned int exp, int limb24, const unsigned int *listed, int count);

#endif
