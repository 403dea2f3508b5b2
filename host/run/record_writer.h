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

// Each call returns 0 when the result was recorded, else the system's error
// number.
struct record_writer {
  const char *file;
  int (*factor)(unsigned int exp, const char *decimal);
  int (*additional_factors)(unsigned int exp, int additional);
  int (*range_done)(const range_result *range);
};

#define RECORD_WRITERS_MAX 4

// The writers of a run, in the order in which they get each result.
struct writer_list {
  int count;
  const record_writer *writer[RECORD_WRITERS_MAX];
};

#endif
