// The loop over assignments: the k bound of a bit level, the split of a
// long range into stages, and the run of every stage with the work-file
// update after it.
#ifndef TOVRIK_ASSIGNMENT_LOOP_H
#define TOVRIK_ASSIGNMENT_LOOP_H

#include <stdint.h>

#include "host/driver/cmdline.h"
#include "host/run/k_range.h"
#include "host/run/tf.h"

// A first stage spans at most this many k (4620 classes of 250000000 k),
// so that a long range records its progress in the work file now and then.
#define STAGE_K_RANGE_LIMIT 1155000000000ULL

// The bit level at which the first stage of [bit_min, bit_max) ends; every
// later stage is one bit level.
int first_stage_end(unsigned int exp, int bit_min, int bit_max, int stages);

// The bit_min that the work-file line holds after the stage [lo, hi) of an
// assignment up to bit_max: 0 (the line is removed) when the stage reached
// bit_max, else hi.
int stage_new_bit_min(int hi, int bit_max);

// The operations a stage calls, so that the loop can be exercised with
// stand-ins for them.
struct stage_ops {
  tf_outcome (*tf)(const tf_request *request, tf_context *context);
  int (*modify_assignment)(const char *filename, const char *assignment_id, unsigned int exp,
                           int bit_min, int bit_max, int new_bit_min);
};

// The real operations.
extern const stage_ops default_stage_ops;

// One assignment: M<exp> from 2^bit_min to 2^bit_max, and the identifier
// of its work-file line ("" for none and for -tf), by which and the numbers
// each stage's rewrite finds that line.
struct assignment {
  unsigned int exp;
  int bit_min, bit_max;
  const char *id;
};

// How the stages of an assignment ended.
enum assignment_end {
  ASSIGNMENT_DONE,
  // tf reported a fatal error: the program ends with exit code 1 at once.
  ASSIGNMENT_FATAL,
  // The work file could not be rewritten: the loop ends with exit code 1,
  // and the range's record lets the next start finish the rewrite without
  // running or reporting the range again.
  ASSIGNMENT_STUCK,
  // The results of the assignment could not all be recorded: it stays in
  // the work file as it was before the stage, the loop ends with an error.
  ASSIGNMENT_NOT_RECORDED,
  // A stop was requested (Ctrl-C, SIGTERM): tf stopped after a class, or
  // the stage was not begun; the work file keeps the assignment as it is
  // and the program ends with stop_exit_code().
  ASSIGNMENT_STOPPED,
};

// Runs all stages of one assignment, the work file rewritten after each
// in work-file mode. The outcome of the last tf call goes to last, when
// given.
assignment_end run_assignment(const stage_ops *ops, tf_context *context, const assignment *job,
                              int workfile_mode, tf_outcome *last);

// Prints the message for a non-zero result of modify_assignment.
void report_modify_result(int result, const char *workfile);

// The whole loop: the -tf assignment, or every assignment of the work file
// until none is left, each time after the lines of worktodo.add are added to
// the work file. Returns the program's exit code.
int assignment_loop(const stage_ops *ops, tf_context *context, const cmdline_options *options);

#endif
