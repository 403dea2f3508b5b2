// tf: one exponent over one bit range - k range, kernel choice, the class
// loop with checkpoints, the summary, the self-test verdict, the time spent.
#ifndef TOVRIK_TF_H
#define TOVRIK_TF_H

#include <stdint.h>

#include "gpu/kernel_table.h"
#include "host/files/settings.h"
#include "host/run/class_pipeline.h"
#include "host/run/k_range.h"
#include "host/run/progress.h"
#include "host/run/record_writer.h"
#include "host/run/run_policy.h"

// What a range runs with, each part owned elsewhere: the settings, the
// run's policy, the device's compute capability for the kernel choice, the
// class pipeline, the host sieve's depth and the writers of the records.
struct tf_context {
  const settings *config;
  const run_policy *policy;
  int compute_capability_major;
  class_pipeline *pipeline;
  sieve_depth *depth;
  const writer_list *writers;
};

// One range: M<exp> from 2^bit_min to 2^bit_max with the kernel of that
// number, or KERNEL_AUTO; in a self-test, the known factor's k whose class
// and window it runs; the assignment's identifier for the records ("" for
// none). keep_record: the range's line is in a work file that the caller
// rewrites afterwards, so a finished range leaves its checkpoint and side
// file, with the record that its results are written, for the caller to
// drop once the work file no longer holds the line (range_record.h).
struct tf_request {
  unsigned int exp;
  int bit_min, bit_max;
  int kernel;
  uint64_t test_k;
  const char *assignment_id;
  bool keep_record;
};

// How a range ended.
enum tf_end {
  // Every class done, or StopAfterFactor=2 ended it after a factor's class;
  // the summary is recorded (a self-test has its verdict).
  TF_DONE,
  // A GPU error, an unknown kernel or a factor the host could not prove:
  // the program ends.
  TF_FATAL,
  // Its results could not all be recorded (record_error says why): the
  // range ended at the class that could not be recorded, its checkpoint was
  // left as it was before that class, and the range must be done again.
  TF_NOT_RECORDED,
  // Stopped on request (Ctrl-C, SIGTERM) after a class, with its checkpoint
  // written: the range is not done, and the work file is left as it is.
  TF_STOPPED,
};

// A self-test's verdict on its known factor.
enum selftest_verdict {
  SELFTEST_NOT_JUDGED,  // not a self-test, or one that did not end
  SELFTEST_PASSED,
  SELFTEST_NO_FACTOR,
  SELFTEST_WRONG_FACTOR,
};

struct tf_outcome {
  tf_end end;
  int factors;  // of the range, those found before a restart included
  selftest_verdict verdict;
  // With TF_NOT_RECORDED: the system's error number and the file.
  int record_error;
  const char *record_error_file;
  // With TF_DONE and keep_record: the checkpoint and its side file were
  // left for drop_range_record (host/files/range_factors.h).
  bool record_left;
};

tf_outcome tf(const tf_request *request, tf_context *context);

#endif
