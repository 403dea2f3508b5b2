// Everything a factoring run reports goes through here: the console lines of
// tf, the class runner and the factor report, and the records of its
// results. The run's mode decides, in this one place, what is shown and
// what is recorded:
//   - normal run (mode 0): every line is shown, every result recorded;
//   - short self-test (mode 1): nothing is shown but the self-test's
//     failures, nothing is recorded;
//   - full self-test (mode 2): every line is shown, nothing is recorded.
// A record writer receives each result once; results.txt is one writer,
// results.json.txt another, and a further record file is one more entry in
// the writer list of report.cpp.
#ifndef TOVRIK_REPORT_H
#define TOVRIK_REPORT_H

#include <stdint.h>

#include "host/common/mystuff.h"

struct class_progress;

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

// One record writer, keeping results in file. Each call returns 0 when the
// result was recorded, else the system's error number.
struct record_writer {
  const char *file;
  int (*factor)(unsigned int exp, const char *decimal);
  int (*additional_factors)(unsigned int exp, int additional);
  int (*range_done)(const range_result *range);
  // The setting that turns the writer on (1) or off; NULL: always on.
  int mystuff_t::*enabled;
};

// A line shown in every mode (errors that end the run).
void report_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// tf's opening lines: the call, the k range and the kernel. The start of a
// run also empties the list of the range's factors.
void report_run_start(mystuff_t *mystuff, unsigned int exp, int bit_min, int bit_max);
void report_k_range(const mystuff_t *mystuff, uint64_t k_min, uint64_t k_max);
void report_kernel(const mystuff_t *mystuff, const char *kernel_name);
void report_checkpoint_resumed(const mystuff_t *mystuff, int last_class, int factors);

// The header of the progress lines before the class_index-th class of the
// run (0 for the first): before the first, and every 20 classes in full
// print mode.
void report_class_header(const mystuff_t *mystuff, int class_index);
void report_progress_line(const mystuff_t *mystuff, const class_progress *progress);

// A factor in slot `slot` of its row, and the count of a row's factors
// beyond the ten it holds. A normal run's factors also go to the list of the
// range's factors, mystuff->found.
void report_factor(mystuff_t *mystuff, unsigned int exp, unsigned int slot, const char *decimal);
void report_additional_factors(mystuff_t *mystuff, unsigned int exp, int additional);

// The end of the class loop (compact print mode ends its line) and the
// summary of the finished range: recorded first, then shown. The writers
// get it in their order; after one that could not record it, the others do
// not, so that the range, done again, is in none of them twice.
void report_classes_done(const mystuff_t *mystuff);
void write_range_summary(mystuff_t *mystuff, unsigned int exp, int bit_min, int bit_max,
                         int factors, const char *kernel_name);

// The self-test's verdict on one run.
void report_selftest_passed(const mystuff_t *mystuff, unsigned int exp);
void report_selftest_no_factor(const mystuff_t *mystuff, unsigned int exp);
void report_selftest_wrong_factor(const mystuff_t *mystuff, unsigned int exp,
                                  const unsigned int expected[3], const unsigned int *reported,
                                  unsigned int count);

// The time lines of a finished run, t in milliseconds, and the blank line
// after them.
void report_time(const mystuff_t *mystuff, uint64_t t, int classes_before_restart);

// The duration part of a time line: t milliseconds, with parts chosen by E.
void format_duration(char *out, int size, uint64_t t, uint64_t e);

#endif
