// The checkpoint's side file "M<exp>.ckp.factors": the factors of the range
// found so far by their decimal text, so that a range resumed from its
// checkpoint can still list every one of its factors in results.json.txt.
// The checkpoint itself only counts them.
//
//   60000991 37 38 2
//   162362681647
//   176282911559
//   B14F5A38
//   exp bit_min bit_max count, the factors in ascending order one a line,
//   and the CRC-32 (checkpoint_crc32) of all the text before it.
//
// What the range has written to each results file follows the factors,
// when there is anything to say (range_record.h), a line each, in this
// order:
//
//   ended 0 75bit_mul32 41414141            partial, kernel, the identifier
//                                           of the line that ran it in
//                                           hexadecimal ("-" for none)
//   summary results.txt                     one line per file
//   pending results.json.txt 1234 310 89A1897F -   file, offset, length,
//                                           CRC-32, factor or "-"
//
// A side file without these lines, as earlier versions wrote it, is a
// record that says nothing more than its factors; an "ended" line without
// an identifier, a record that knows none.
//
// It is replaced like the checkpoint, through a flushed temporary file that
// is renamed over it, and written before the checkpoint that counts its
// factors: a crash at any moment leaves a checkpoint that counts no factor
// the side file lacks.
#ifndef TOVRIK_CHECKPOINT_FACTORS_H
#define TOVRIK_CHECKPOINT_FACTORS_H

#include "host/common/factor_list.h"
#include "host/files/range_record.h"

void checkpoint_factors_name(unsigned int exp, char *name, int size);

// The whole text of the side file.
int checkpoint_factors_text(char *out, int size, unsigned int exp, int bit_min, int bit_max,
                            const factor_list *list);
// The same with the record's lines (record NULL: none).
int checkpoint_record_text(char *out, int size, unsigned int exp, int bit_min, int bit_max,
                           const factor_list *list, const range_record *record);

// Writes the side file of (exp, bit_min, bit_max). Returns 0, or 1 when it
// could not be written (the old file, if any, is left as it was); prints
// nothing.
int save_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, const factor_list *list);
int save_checkpoint_record(unsigned int exp, int bit_min, int bit_max, const factor_list *list,
                           const range_record *record);

// Results of load_checkpoint_factors.
#define CHECKPOINT_FACTORS_LOADED 0
#define CHECKPOINT_FACTORS_MISSING 1
// Not a side file as save_checkpoint_factors writes it, or one of another
// range.
#define CHECKPOINT_FACTORS_DAMAGED 2

// Reads the side file of exactly this range into list (emptied first; it
// holds what was read only when the result is CHECKPOINT_FACTORS_LOADED).
int load_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, factor_list *list);
// The same, and the record (cleared first; what was read only when
// loaded), its pending append left as it stands.
int load_checkpoint_record(unsigned int exp, int bit_min, int bit_max, factor_list *list,
                           range_record *record);

// Removes the side file; one that is not there is no error.
void remove_checkpoint_factors(unsigned int exp);

#endif
