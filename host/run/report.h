// Everything a factoring run reports goes through here: the console lines of
// tf, the class runner and the factor report, and the records of its
// results. The run's policy decides, in this one place, what is shown and
// what is recorded; a record writer (record_writer.h) receives each result
// once, in the order of the run's writer list.
#ifndef TOVRIK_REPORT_H
#define TOVRIK_REPORT_H

#include <stdint.h>

#include "host/run/range_state.h"
#include "host/run/record_writer.h"
#include "host/run/run_policy.h"
#include "platform/os_compiler.h"

struct class_progress;

// Where a run's reports go: its policy, the print mode (PrintMode) and the
// writers of its records.
struct report_sink {
  const run_policy *policy;
  int print_mode;
  const writer_list *writers;
};

// A line shown in every mode (errors that end the run).
void report_line(const char *format, ...) TOVRIK_PRINTF_FORMAT(1, 2);

// tf's opening lines: the call, the k range and the kernel.
void report_run_start(const report_sink *sink, unsigned int exp, int bit_min, int bit_max);
void report_k_range(const report_sink *sink, uint64_t k_min, uint64_t k_max);
void report_kernel(const report_sink *sink, const char *kernel_name);
void report_checkpoint_resumed(const report_sink *sink, int last_class, int factors);

// The header of the progress lines before the class_index-th class of the
// run (0 for the first): before the first, and every 20 classes in full
// print mode.
void report_class_header(const report_sink *sink, int class_index);
// The progress line of a class, classes_done of the range done with it.
void report_progress_line(const report_sink *sink, int classes_done,
                          const class_progress *progress);

// A factor in slot `slot` of its row, and the count of a row's factors
// beyond the ten it holds. A recorded factor also goes to the list of the
// range's factors, and a writer's failure to the range's record error.
void report_factor(const report_sink *sink, range_state *range, unsigned int exp, unsigned int slot,
                   const char *decimal);
void report_additional_factors(const report_sink *sink, range_state *range, unsigned int exp,
                               int additional);

// The end of the class loop (compact print mode ends its line) and the
// summary of the finished range: recorded first, then shown. The writers
// get it in their order; after one that could not record it, the others do
// not, so that the range, done again, is in none of them twice. The
// "(partially tested)" form that result->partial asks for is a recorded
// run's only.
void report_classes_done(const report_sink *sink);
void write_range_summary(const report_sink *sink, range_state *range, const range_result *result);

// The self-test's verdict on one run.
void report_selftest_passed(const report_sink *sink, unsigned int exp);
void report_selftest_no_factor(unsigned int exp);
void report_selftest_wrong_factor(unsigned int exp, const unsigned int expected[3],
                                  const unsigned int *reported, unsigned int count);

// The time lines of a finished run, t in milliseconds, and the blank line
// after them.
void report_time(const report_sink *sink, uint64_t t, int classes_before_restart);

// The duration part of a time line: t milliseconds, with parts chosen by E.
void format_duration(char *out, int size, uint64_t t, uint64_t e);

#endif
