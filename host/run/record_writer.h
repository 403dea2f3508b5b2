// The interface of a record writer: a file that keeps the results of normal
// runs. results.txt is one writer, results.json.txt another; the driver
// lists those that the settings turn on, and the report gives each result
// to every writer of that list in its order. A further record file is one
// more writer and one more entry in the driver's list.
#ifndef TOVRIK_RECORD_WRITER_H
#define TOVRIK_RECORD_WRITER_H

#include "host/common/factor_list.h"

// A finished range as the records see it.
struct range_result {
  unsigned int exp;
  int bit_min, bit_max;
  int factors;
  int partial;  // StopAfterFactor=2: the "(partially tested)" form
  const char *kernel_name;
  // The factors known by their decimal text (those found before a restart
  // included), the assignment's identifier and the names the settings give
  // ("" when there is none).
  const factor_list *found;
  const char *assignment_id;
  const char *user_id;
  const char *computer_id;
};

// The longest line a writer makes, its line end included.
#define RECORD_LINE_MAX 8192

// Each call puts the file's line for a result, with its line end, into out
// (size bytes) and returns its length: 0 when the file has no line for such
// a result. The report appends the line, so that the range's record
// (host/files/range_record.h) can say beforehand what goes where.
struct record_writer {
  const char *file;
  int (*factor_line)(char *out, int size, unsigned int exp, const char *decimal);
  int (*additional_line)(char *out, int size, unsigned int exp, int additional);
  int (*range_line)(char *out, int size, const range_result *range);
};

#define RECORD_WRITERS_MAX 4

// The writers of a run, in the order in which they get each result.
struct writer_list {
  int count;
  const record_writer *writer[RECORD_WRITERS_MAX];
};

#endif
