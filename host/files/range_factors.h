// The factors of the range at hand around its checkpoint: the class loop
// keeps the list of the range's factors in the checkpoint's side file
// (checkpoint_factors.h), so that a range resumed after a restart still
// lists every one of its factors in results.json.txt.
#ifndef TOVRIK_RANGE_FACTORS_H
#define TOVRIK_RANGE_FACTORS_H

#include "host/common/factor_list.h"
#include "host/files/range_record.h"

// After a checkpoint with `stored` factors was loaded: the list and the
// record get the side file's, its pending append settled. A side file that
// is missing or damaged while the checkpoint counts factors, or that lists
// fewer than it counts, is a WARNING when results.json.txt is written
// (json_results), and its line then lists what is known.
void resume_range_factors(factor_list *found, range_record *record, int json_results,
                          unsigned int exp, int bit_min, int bit_max, int stored);

// A range that starts without a checkpoint: a side file of exactly this
// range whose class loop had not ended is what a kill left before the
// first checkpoint, and its factors' lines are in results.txt already.
// Silent; list and record stay empty otherwise.
void resume_range_record(factor_list *found, range_record *record, unsigned int exp, int bit_min,
                         int bit_max);

// Writes the side file with the record now (before an append, and when the
// range ends). Returns 0, or 1 when it could not be written (nothing shown).
int note_range_record(factor_list *found, const range_record *record, unsigned int exp, int bit_min,
                      int bit_max);

// Before each checkpoint: writes the side file when the list has factors
// it lacks. Returns 1 when the checkpoint may be written; 0 after a WARNING
// that the side file could not be written (the checkpoint then stays as it
// was, so that it never counts a factor the side file lacks).
int keep_range_factors(factor_list *found, const range_record *record, unsigned int exp,
                       int bit_min, int bit_max);

// The finished range's checkpoint and side file go (after the work file
// was rewritten, in work-file mode): the checkpoint first, as a side file
// without one is never read.
void drop_range_record(unsigned int exp);

#endif
