#include "host/run/report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "host/common/kill_point.h"
#include "host/common/stop_signal.h"
#include "host/files/range_factors.h"
#include "host/run/progress.h"
#include "host/run/results.h"

static bool shown(const report_sink *sink) { return sink->policy->shown; }
static bool recorded(const report_sink *sink) { return sink->policy->recorded; }

// Keeps the first failure of the range: it then stays to be done again.
static void note_record(range_state *range, const record_writer *w, int error) {
  if (error != 0 && range->record_error == 0) {
    range->record_error = error;
    range->record_error_file = w->file;
  }
}

// Steps 1 and 2 of range_record.h: with a kept record, the side file says
// first that the line goes to the file (a record that cannot be written
// leaves the line unguarded, and the side file's warning follows at the
// class's checkpoint, which it holds back); then the line is appended.
// factor is the line's factor, "" for the summary. Returns the append's
// error.
static int append_result(range_state *range, const record_writer *w, const char *line, int length,
                         const char *factor) {
  if (length >= RECORD_LINE_MAX) return EOVERFLOW;  // cannot happen: every line has a bound
  // A second Ctrl-C waits until the side file is replaced and the line is
  // appended.
  stop_hold_begin();
  if (range->record_kept && range_record_expect(&range->record, w->file, line, factor) == 0) {
    note_range_record(&range->found, &range->record, range->exp, range->bit_min, range->bit_max);
  }
  const int error = results_append_to(w->file, line);
  stop_hold_end();
  range->record.pending = 0;
  return error;
}

void report_line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void report_run_start(const report_sink *m, unsigned int exp, int bit_min, int bit_max) {
  if (shown(m)) printf("tf(%u, %d, %d, ...);\n", exp, bit_min, bit_max);
}

void report_k_range(const report_sink *m, uint64_t k_min, uint64_t k_max) {
  if (!shown(m)) return;
  printf(" k_min = %llu\n", (unsigned long long)k_min);
  printf(" k_max = %llu\n", (unsigned long long)k_max);
}

void report_kernel(const report_sink *m, const char *kernel_name) {
  if (shown(m)) printf("Using GPU kernel \"%s\"\n", kernel_name);
}

void report_checkpoint_resumed(const report_sink *m, int last_class, int factors) {
  if (!shown(m)) return;
  printf("\nfound a valid checkpoint file!\n");
  printf("  last finished class was: %d\n", last_class);
  printf("  found %d factor(s) already\n\n", factors);
}

void report_class_header(const report_sink *m, int class_index) {
  if (shown(m) && (class_index == 0 || (m->print_mode == 0 && class_index % 20 == 0))) {
    printf(PROGRESS_HEADER);
  }
}

void report_progress_line(const report_sink *m, int classes_done, const class_progress *p) {
  if (!shown(m)) return;
  char line[160];
  format_progress_line(line, sizeof line, m->policy, m->print_mode, classes_done, p);
  printf("%s", line);
}

void report_factor(const report_sink *m, range_state *range, unsigned int exp, unsigned int slot,
                   const char *decimal) {
  if (shown(m)) {
    char line[96];
    format_factor_line(line, sizeof line, exp, decimal);
    // Compact print mode breaks its progress line before a row's factors.
    if (m->print_mode == 1 && slot == 0) printf("\n");
    printf("Result[%02u]: %s", slot, line);
  }
  // A factor the range has recorded already is found again by a class run
  // again after a restart: its line is in results.txt once, and stays so.
  if (recorded(m) && !factor_list_has(&range->found, decimal)) {
    int failed = 0;
    for (int i = 0; i < m->writers->count; i++) {
      const record_writer *w = m->writers->writer[i];
      char line[RECORD_LINE_MAX];
      const int length = w->factor_line(line, sizeof line, exp, decimal);
      if (length == 0) continue;
      const int error = append_result(range, w, line, length, decimal);
      note_record(range, w, error);
      failed |= error != 0;
      if (error == 0) kill_point("factor_line");
    }
    // The list holds the factors whose lines are recorded.
    if (!failed) factor_list_add(&range->found, decimal);
  }
}

void report_additional_factors(const report_sink *m, range_state *range, unsigned int exp,
                               int additional) {
  if (shown(m)) {
    char line[96];
    format_additional_factors_line(line, sizeof line, exp, additional);
    printf("%s", line);
  }
  if (recorded(m)) {
    for (int i = 0; i < m->writers->count; i++) {
      const record_writer *w = m->writers->writer[i];
      char line[RECORD_LINE_MAX];
      const int length = w->additional_line(line, sizeof line, exp, additional);
      if (length > 0 && length < RECORD_LINE_MAX) {
        note_record(range, w, results_append_to(w->file, line));
      }
    }
  }
}

void report_classes_done(const report_sink *m) {
  if (shown(m) && m->print_mode == 1) printf("\n");
}

void write_range_summary(const report_sink *m, range_state *range, const range_result *asked) {
  if (!shown(m)) return;
  // The "(partially tested)" form belongs to recorded runs only.
  range_result recorded_form = *asked;
  recorded_form.partial = asked->partial && recorded(m);
  const range_result *r = &recorded_form;
  if (recorded(m)) {
    for (int i = 0; i < m->writers->count && range->record_error == 0; i++) {
      const record_writer *w = m->writers->writer[i];
      // A file that has the summary from before a restart keeps it once.
      if (range_record_has_summary(&range->record, w->file)) continue;
      char line[RECORD_LINE_MAX];
      const int length = w->range_line(line, sizeof line, r);
      if (length == 0) continue;
      const int error = append_result(range, w, line, length, "");
      note_record(range, w, error);
      if (error != 0) continue;
      range_record_add_summary(&range->record, w->file);
      char step[RECORD_NAME_MAX + 16];
      snprintf(step, sizeof step, "summary:%s", w->file);
      kill_point(step);
    }
  }
  char line[256];
  format_range_summary(line, sizeof line, r->partial ? 2 : 0, r->exp, r->bit_min, r->bit_max,
                       r->factors, r->kernel_name);
  printf("%s", line);
}

void report_selftest_passed(const report_sink *m, unsigned int exp) {
  if (m->policy->shows_passes) printf("selftest for M%u passed!\n", exp);
}

void report_selftest_no_factor(unsigned int exp) {
  printf("ERROR: selftest failed for M%u\n", exp);
  printf("  no factor found\n");
}

void report_selftest_wrong_factor(unsigned int exp, const unsigned int expected[3],
                                  const unsigned int *reported, unsigned int count) {
  printf("ERROR: selftest failed for M%u!\n", exp);
  printf("  expected result: %08X %08X %08X\n", expected[0], expected[1], expected[2]);
  for (unsigned int i = 0; i < count; i++) {
    printf("  reported result: %08X %08X %08X\n", reported[3 * i], reported[3 * i + 1],
           reported[3 * i + 2]);
  }
}

void format_duration(char *out, int size, uint64_t t, uint64_t e) {
  int n = 0;
  if (e > 86400000ULL) {
    n += snprintf(out + n, (size_t)(size - n), "%llud ", (unsigned long long)(t / 86400000ULL));
  }
  if (e > 3600000ULL) {
    n += snprintf(out + n, (size_t)(size - n), "%2lluh ",
                  (unsigned long long)((t / 3600000ULL) % 24));
  }
  if (e > 60000ULL) {
    n +=
        snprintf(out + n, (size_t)(size - n), "%2llum ", (unsigned long long)((t / 60000ULL) % 60));
  }
  snprintf(out + n, (size_t)(size - n), "%2llu.%03llus\n", (unsigned long long)((t / 1000) % 60),
           (unsigned long long)(t % 1000));
}

void report_time(const report_sink *m, uint64_t t, int classes_before_restart) {
  if (!shown(m)) return;
  uint64_t e = t;
  if (classes_before_restart != 0 && classes_before_restart < TESTED_CLASS_COUNT) {
    e = t * TESTED_CLASS_COUNT / (uint64_t)(TESTED_CLASS_COUNT - classes_before_restart);
  }
  char text[64];
  printf(classes_before_restart == 0 ? "tf(): total time spent: "
                                     : "tf(): time spent since restart:   ");
  format_duration(text, sizeof text, t, e);
  printf("%s", text);
  if (classes_before_restart != 0) {
    printf("      estimated total time spent: ");
    format_duration(text, sizeof text, e, e);
    printf("%s", text);
  }
  printf("\n");
}
