// The factors of the range at hand around its checkpoint: the class loop
// keeps the list of the range's factors in the checkpoint's side file
// (checkpoint_factors.h), so that a range resumed after a restart still
// lists every one of its factors in results.json.txt.
#ifndef TOVRIK_RANGE_FACTORS_H
#define TOVRIK_RANGE_FACTORS_H

#include "host/common/factor_list.h"

// After a checkpoint with `stored` factors was loaded: the list gets the
// side file's factors. A side file that is missing or damaged while the
// checkpoint counts factors, or that lists fewer than it counts, is a
// WARNING when results.json.txt is written (json_results), and its line
// then lists what is known.
void resume_range_factors(factor_list *found, int json_results, unsigned int exp, int bit_min,
                          int bit_max, int stored);

// Before each checkpoint: writes the side file when the list has factors
// it lacks. Returns 1 when the checkpoint may be written; 0 after a WARNING
// that the side file could not be written (the checkpoint then stays as it
// was, so that it never counts a factor the side file lacks).
int keep_range_factors(factor_list *found, unsigned int exp, int bit_min, int bit_max);

// After the checkpoint was removed: a side file without one is never read.
void forget_range_factors(unsigned int exp);

#endif
