// Records that outlived their range. A kill after the work file was
// rewritten and before the finished range's checkpoint and side file were
// removed leaves the record of an ended range whose line the work file no
// longer holds (host/files/range_record.h, steps 5 and 6): nothing would
// ever read it again, and a later range of the exponent would take it for
// another run's checkpoint.
#ifndef TOVRIK_RECORD_SWEEP_H
#define TOVRIK_RECORD_SWEEP_H

#include "host/files/range_record.h"

// Every checkpoint "M<exp>.ckp" of the current directory whose side file
// records its range as ended, while the work file holds no line of that
// exponent from the range's bit_min to at least its bit_max with the
// identifier the record names (any, for a record that names none), is removed
// with its side file, each with the line
//   removed "M60003037.ckp" and its side file: M60003037 from 2^31 to 2^32 is recorded and no
//   longer in the work file
// A work file that cannot be read removes nothing.
void sweep_finished_records(const char *workfile);

// Whether the work file holds a line of exp from 2^bit_min to 2^bit_max or
// beyond (the rest of an assignment that was split into stages) that is the
// record's line (range_record_of_line; NULL: a line of any identifier): 1,
// 0, or -1 when it cannot be read.
int work_file_holds_range(const char *workfile, const range_record *record, unsigned int exp,
                          int bit_min, int bit_max);

#endif
