// What a range has written to each results file, kept in the checkpoint's
// side file (checkpoint_factors.h) so that every line reaches each results
// file exactly once, whatever moment a kill, a full disk or a failed
// work-file rewrite picks.
//
// The record says:
//   - the factors whose "has a factor" line is in results.txt: the side
//     file's list of factors;
//   - "ended": the class loop of the range is over (no class runs again),
//     with the "(partially tested)" form and the kernel of its summary, and
//     the identifier of the work-file line that ran it (in hexadecimal, "-"
//     for none), so that a twin line of the same range is not taken for
//     the one whose results are written;
//   - "summary <file>": the range's summary line is in that file, one entry
//     per results file, so that a file that failed does not make the others
//     take the summary twice;
//   - "pending": the one append under way: the file, its length before the
//     append, and the line's length and CRC-32.
//
// The order of the writes, for every line of every results file:
//   1. the record, with the line pending, replaces the side file;
//   2. the line is appended to the results file;
//   3. the next record (the next line's step 1, the checkpoint of the
//      class, or the record of the finished range) has it as written.
// A kill between 1 and 3 leaves a pending entry; the next start reads the
// results file at the offset it names: when the line is there, whole, it
// counts as written, else as not written, and either way it is then
// written exactly once. So a kill at any moment neither loses a line nor
// doubles one. (A results file that someone else shortened between 2 and
// 3 is the one case this cannot tell.)
//
// The end of a range, in work-file mode:
//   4. "ended" and every file's summary are recorded (1 to 3 for each);
//   5. the work file is rewritten without the range's line;
//   6. only then are the checkpoint and the side file removed.
// A start that finds the checkpoint with "ended" runs no class: it writes
// the summaries still missing, or, with all of them written, says so and
// goes on with step 5. A kill between 5 and 6 leaves a record of a line the
// work file no longer holds: the next start removes it before it reads an
// assignment (host/driver/record_sweep.h), so that no later range of the
// exponent takes it for another run's checkpoint.
//
// Without checkpoints (Checkpoints=0) there is no side file and no record:
// a range cut short is run and reported again from its start, as always.
#ifndef TOVRIK_RANGE_RECORD_H
#define TOVRIK_RANGE_RECORD_H

#include <stdint.h>

#include "host/common/factor_list.h"

// Results files the record keeps apart, and the longest name of one (no
// blanks); a kernel's name too.
#define RECORD_FILES_MAX 4
#define RECORD_NAME_MAX 63

// The longest identifier of a work-file line.
#define RECORD_ID_MAX 99

struct range_record {
  int ended;
  int partial;
  char kernel[RECORD_NAME_MAX + 1];
  // The identifier of the line that ran the range, when the record knows it
  // (id_known: a record of an earlier release does not).
  int id_known;
  char id[RECORD_ID_MAX + 1];
  int summaries;
  char summary_file[RECORD_FILES_MAX][RECORD_NAME_MAX + 1];
  int pending;
  char pending_file[RECORD_NAME_MAX + 1];
  long long pending_offset;
  int pending_length;
  uint32_t pending_crc;
  // The factor of a pending factor line, "" for a pending summary.
  char pending_factor[FACTOR_DIGITS_MAX + 1];
};

void range_record_clear(range_record *record);

// Whether the record's range is that of the work-file line with this
// identifier: always when the record does not know the identifier.
int range_record_of_line(const range_record *record, const char *assignment_id);

// Whether the summary is recorded as written to the file.
int range_record_has_summary(const range_record *record, const char *file);
void range_record_add_summary(range_record *record, const char *file);

// Step 1: the line (with its line end) is about to be appended to the file;
// factor is its factor, or "" for the summary. 0, or 1 for a name that
// does not fit the record.
int range_record_expect(range_record *record, const char *file, const char *line,
                        const char *factor);

// Step 3 on a start: the pending append, if any, becomes written (its
// factor joins found, its summary the file's entry) when the results file
// holds the line at its offset, and is dropped either way.
void range_record_settle(range_record *record, factor_list *found);

#endif
