#include "host/run/tf.h"

#include <limits.h>
#include <stdio.h>

#include "gpu/gpu_runtime.h"
#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "host/common/wide_uint.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/checkpoint_writer.h"
#include "host/files/range_factors.h"
#include "host/run/class_runner.h"
#include "host/run/range_state.h"
#include "host/run/range_stop.h"
#include "host/run/report.h"
#include "host/sieve/sieve.h"

// The self-test's verdict from the first factors the class reported: the
// expected q in the result words of the kernel's limbs.
static selftest_verdict judge_selftest(const report_sink *sink, const range_state *range,
                                       unsigned int exp, uint64_t test_k,
                                       const kernel_info *kernel) {
  u128 q = (u128)2 * test_k * exp + 1;
  const int bits = kernel != NULL ? kernel->limb_bits : 32;
  const unsigned int mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const unsigned int expected[3] = {(unsigned int)(q >> (2 * bits)),
                                    (unsigned int)(q >> bits) & mask, (unsigned int)q & mask};
  const unsigned int *h = range->first_factors;
  unsigned int n = h[0] < RES_MAX_FACTORS ? h[0] : RES_MAX_FACTORS;
  if (n == 0) {
    report_selftest_no_factor(exp);
    return SELFTEST_NO_FACTOR;
  }
  int matches = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (h[1 + 3 * i] == expected[0] && h[2 + 3 * i] == expected[1] && h[3 + 3 * i] == expected[2]) {
      matches++;
    }
  }
  if (matches == 1) {
    report_selftest_passed(sink, exp);
    return SELFTEST_PASSED;
  }
  report_selftest_wrong_factor(exp, expected, h + 1, n);
  return SELFTEST_WRONG_FACTOR;
}

// What the class loop of one range shares with the end of each class.
struct range_walk {
  const tf_context *context;
  class_run run;
  unsigned int exp;
  int bit_min, bit_max;
  uint64_t k_min;
  int last;
  bool checkpoints;
  int factors;
  int classes_run;
};

// How the end of a class leaves the range: go on with the next class, end
// it here (StopAfterFactor=2), or end it as tf does.
enum class_end { CLASS_GO_ON, CLASS_BREAK, CLASS_FATAL, CLASS_NOT_RECORDED, CLASS_STOPPED };

// Classes shorter than this overlap: the next one is launched before this
// one ends.
#define CLASS_OVERLAP_MAX_US 1000000

// The end of a launched class: its progress line and factors, the checks
// of the device and of the records, its checkpoint and the stop rules.
static class_end end_of_class(range_walk *w, class_flight *f) {
  range_state *range = w->run.range;
  const run_policy *policy = w->context->policy;
  const int cls = (int)(f->k_start - w->k_min);
  if (!f->header_shown) report_class_header(w->run.sink, w->classes_run);
  range->classes_done++;
  w->classes_run++;
  range->factor_class = cls;
  const int found = land_class(f, &w->run);
  w->factors = found < INT_MAX - w->factors ? w->factors + found : INT_MAX;
  // A factor the host could not prove means a faulty device or kernel:
  // the class counts as a device error, its checkpoint is not written.
  if (range->false_factors != 0) {
    report_line("ERROR: %d reported factor(s) of class %d could not be proved\n",
                range->false_factors, cls);
    return CLASS_FATAL;
  }
  cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    report_line("ERROR: cudaGetLastError() returned %d: %s\n", (int)error,
                cudaGetErrorString(error));
    return CLASS_FATAL;
  }
  // A class whose factors could not be recorded is not checkpointed:
  // the next start runs it again and records them then.
  if (range->record_error != 0) return CLASS_NOT_RECORDED;
  // A second Ctrl-C now waits until the files are replaced whole.
  stop_hold_begin();
  // The factors' side file first: a checkpoint never counts one it lacks.
  if (w->checkpoints &&
      keep_range_factors(&range->found, &range->record, w->exp, w->bit_min, w->bit_max)) {
    checkpoint_hand_over(w->exp, w->bit_min, w->bit_max, cls, w->factors);
  }
  stop_hold_end();
  if (!policy->stoppable) return CLASS_GO_ON;
  if (w->context->config->stop_after_factor >= 2 && w->factors > 0 && cls != w->last) {
    fflush(NULL);
    return CLASS_BREAK;
  }
  if (stop_after_class(w->run.sink, w->exp, w->bit_min, w->bit_max, w->k_min, cls, w->last,
                       w->checkpoints)) {
    fflush(NULL);
    return CLASS_STOPPED;
  }
  return CLASS_GO_ON;
}

// In work-file mode, a checkpoint whose record says that another line of
// the same range (a twin, with another identifier) was run and reported,
// and whose rewrite a kill then cut short: it is that line's, not this
// one's. It is removed, and this line's range runs from its beginning.
// True when it was. (The sweep before each assignment removes such a
// record first, unless the work file could not be read then.)
static bool twin_record_dropped(unsigned int exp, int bit_min, int bit_max,
                                const char *assignment_id) {
  factor_list found;
  range_record record;
  if (load_checkpoint_record(exp, bit_min, bit_max, &found, &record) != CHECKPOINT_FACTORS_LOADED ||
      !record.ended || range_record_of_line(&record, assignment_id)) {
    return false;
  }
  drop_range_record(exp);
  report_line(
      "removed \"M%u.ckp\" and its side file: they record M%u from 2^%d to 2^%d for another line "
      "of the work file\n",
      exp, exp, bit_min, bit_max);
  return true;
}

static tf_outcome ended(tf_end end, int factors, const range_state *range) {
  tf_outcome o = {end,  factors, SELFTEST_NOT_JUDGED, range->record_error, range->record_error_file,
                  false};
  return o;
}

// Whether every writer of the run has the range's summary.
static bool summaries_all_written(const report_sink *sink, const range_state *range) {
  for (int i = 0; i < sink->writers->count; i++) {
    if (!range_record_has_summary(&range->record, sink->writers->writer[i]->file)) return false;
  }
  return true;
}

// The names of the run's record files, for the line of a range found
// recorded already: "results.txt" and "results.json.txt".
static void writer_names(const report_sink *sink, char *out, int size) {
  int n = 0;
  out[0] = '\0';
  for (int i = 0; i < sink->writers->count && n < size; i++) {
    const char *joint = i == 0 ? "" : i + 1 == sink->writers->count ? " and " : ", ";
    n += snprintf(out + n, (size_t)(size - n), "%s\"%s\"", joint, sink->writers->writer[i]->file);
  }
}

tf_outcome tf(const tf_request *request, tf_context *context) {
  const unsigned int exp = request->exp;
  const int bit_min = request->bit_min, bit_max = request->bit_max;
  const run_policy *policy = context->policy;
  const settings *config = context->config;
  const report_sink sink = {policy, config->print_mode, context->writers};
  range_state range;
  range_state_init(&range);
  report_run_start(&sink, exp, bit_min, bit_max);
  clock_stamp start;
  timer_start(&start);

  uint64_t k_min = k_for_bit_level(exp, bit_min), k_max = k_for_bit_level(exp, bit_max);
  if (policy->selftest) selftest_window(request->test_k, &k_min, &k_max);
  k_min -= k_min % CLASS_COUNT;
  report_k_range(&sink, k_min, k_max);
  int kernel = request->kernel;
  if (kernel == KERNEL_AUTO) {
    kernel = choose_kernel(config->cpu_kernels != 0 ? KERNEL_FAMILY_CPU : KERNEL_FAMILY_GPU,
                           context->compute_capability_major, bit_min, bit_max);
  }
  const kernel_info *chosen = kernel_by_number(kernel);
  const char *name = kernel_name(kernel);
  report_kernel(&sink, name);

  int first = 0, last = CLASS_COUNT - 1, factors = 0, classes_before_restart = 0;
  bool checkpoints = policy->checkpointed && config->checkpoints == 1;
  if (policy->selftest) {
    first = last = (int)(request->test_k % CLASS_COUNT);
  } else if (checkpoints) {
    int cls, stored;
    if (load_checkpoint(exp, bit_min, bit_max, &cls, &stored) &&
        !(request->keep_record &&
          twin_record_dropped(exp, bit_min, bit_max, request->assignment_id))) {
      report_checkpoint_resumed(&sink, cls, stored);
      resume_range_factors(&range.found, &range.record, config->json_results, exp, bit_min, bit_max,
                           stored);
      first = cls + 1;
      factors = stored;
      for (int c = 0; c <= cls; c++) {
        if (class_can_hold_factors(exp, k_min + (uint64_t)c)) range.classes_done++;
      }
      classes_before_restart = range.classes_done;
    } else if (handle_stray_checkpoint(exp, bit_min, bit_max) == STRAY_KEPT) {
      checkpoints = false;
    } else {
      resume_range_record(&range.found, &range.record, exp, bit_min, bit_max);
    }
  }
  range.record_kept = checkpoints && policy->recorded;
  range.exp = exp;
  range.bit_min = bit_min;
  range.bit_max = bit_max;
  // A range whose class loop ended before the restart runs no class again:
  // what is left is the summaries its record lacks.
  const bool ended_before = range.record_kept && range.record.ended;
  if (ended_before) {
    first = last + 1;
    if (summaries_all_written(&sink, &range)) {
      char names[160];
      writer_names(&sink, names, sizeof names);
      report_line(
          "M%u from 2^%d to 2^%d is recorded in %s already: nothing is run or recorded again\n",
          exp, bit_min, bit_max, names);
      tf_outcome done = ended(TF_DONE, factors, &range);
      if (request->keep_record) {
        done.record_left = true;
      } else {
        drop_range_record(exp);
      }
      return done;
    }
  }

  // In a run of short classes a class is launched before the ones before it
  // end, so that the device does not wait for the host's end of a class;
  // the ends still come in the order of the classes. Long classes gain
  // nothing by it and would make a stop wait for more classes.
  class_pipeline *pipeline = context->pipeline;
  class_flight flights[CLASS_FLIGHTS];
  const int depth = policy->overlapped && pipeline->flight_slots > 1 ? pipeline->flight_slots : 1;
  int oldest = 0, pending = 0;  // flights[oldest .. oldest + pending) wait to end
  range_walk walk = {context, {pipeline, context->depth, &sink, &range},
                     exp,     bit_min,
                     bit_max, k_min,
                     last,    checkpoints,
                     factors, 0};
  class_end outcome = CLASS_GO_ON;
  uint64_t last_class_us = UINT64_MAX;
  for (int cls = first; cls <= last && outcome == CLASS_GO_ON; cls++) {
    uint64_t k_start = k_min + (uint64_t)cls;
    if (class_can_hold_factors(exp, k_start)) {
      if (chosen == NULL) {
        report_class_header(&sink, walk.classes_run);
        report_line("ERROR: Unknown kernel selected (%d)!\n", kernel);
        return ended(TF_FATAL, walk.factors, &range);
      }
      if (pipeline->sieve_on_device != 1) {
        sieve_start_class(exp, k_start, context->depth->primes);
      }
      class_flight *f = &flights[(oldest + pending) % CLASS_FLIGHTS];
      // With no class before it still to end, nothing can come between the
      // header and the class's line: it is shown before the class starts,
      // as a long class's log should show.
      if (pending == 0) report_class_header(&sink, walk.classes_run);
      launch_class(chosen, exp, bit_min, k_start, k_max, &walk.run, f);
      f->header_shown = pending == 0;
      pending++;
      // The oldest classes end while more are in flight than there are
      // result arrays for the next one, or all of them after a long class.
      while (outcome == CLASS_GO_ON && pending > 0 &&
             (pending >= depth || last_class_us >= CLASS_OVERLAP_MAX_US)) {
        class_flight *done = &flights[oldest];
        outcome = end_of_class(&walk, done);
        last_class_us = done->progress.class_time_us;
        oldest = (oldest + 1) % CLASS_FLIGHTS;
        pending--;
      }
    }
    fflush(NULL);
  }
  // The classes still in flight end in order, unless one ended the range:
  // those launched after it are not reported.
  for (; pending > 0; pending--, oldest = (oldest + 1) % CLASS_FLIGHTS) {
    if (outcome == CLASS_GO_ON) {
      outcome = end_of_class(&walk, &flights[oldest]);
    } else {
      drop_class(&flights[oldest], pipeline);
    }
  }
  // Whatever ended the range, its last checkpoint is on disk from here on.
  checkpoint_settle();
  factors = walk.factors;
  if (outcome == CLASS_FATAL) return ended(TF_FATAL, factors, &range);
  if (outcome == CLASS_NOT_RECORDED) return ended(TF_NOT_RECORDED, factors, &range);
  if (outcome == CLASS_STOPPED) return ended(TF_STOPPED, factors, &range);
  if (!ended_before) report_classes_done(&sink);

  range_result result;
  result.exp = exp;
  result.bit_min = bit_min;
  result.bit_max = bit_max;
  result.factors = factors;
  result.partial = config->stop_after_factor >= 2;
  result.kernel_name = name;
  if (range.record_kept) {
    // The summary is what the run before the restart would have written.
    if (ended_before) {
      result.partial = range.record.partial;
      result.kernel_name = range.record.kernel;
    } else {
      range.record.ended = 1;
      range.record.partial = result.partial ? 1 : 0;
      snprintf(range.record.kernel, sizeof range.record.kernel, "%s", name);
      range.record.id_known = 1;
      snprintf(range.record.id, sizeof range.record.id, "%s",
               request->assignment_id != NULL ? request->assignment_id : "");
    }
  }
  result.found = &range.found;
  result.assignment_id = request->assignment_id != NULL ? request->assignment_id : "";
  result.user_id = config->v5_user_id;
  result.computer_id = config->computer_id;
  write_range_summary(&sink, &range, &result);
  tf_outcome done = ended(TF_DONE, factors, &range);
  if (policy->recorded) {
    // Without its summary in the results the range is not done: the
    // checkpoint stays, so the next start only reports it again.
    if (range.record_error != 0) return ended(TF_NOT_RECORDED, factors, &range);
  }
  if (checkpoints) {
    if (range.record_kept && request->keep_record) {
      // Step 4 of range_record.h ends here: every summary is recorded (a
      // record that cannot be written still has the last one pending,
      // which the next start settles the same way).
      note_range_record(&range.found, &range.record, exp, bit_min, bit_max);
      done.record_left = true;
    } else {
      drop_range_record(exp);
    }
  }
  if (policy->selftest) done.verdict = judge_selftest(&sink, &range, exp, request->test_k, chosen);
  report_time(&sink, timer_elapsed(&start) / 1000, classes_before_restart);
  return done;
}
