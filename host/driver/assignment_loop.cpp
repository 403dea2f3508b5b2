#include "host/driver/assignment_loop.h"

#include <stdio.h>
#include <string.h>

#include "host/common/kill_point.h"
#include "host/common/stop_signal.h"
#include "host/driver/record_sweep.h"
#include "host/files/range_factors.h"
#include "host/files/work_add.h"
#include "host/files/work_lock.h"
#include "host/files/workfile_read.h"
#include "host/files/workfile_write.h"
#include "host/run/k_range.h"
#include "host/run/tf.h"
#include "host/sieve/sieve.h"

int first_stage_end(unsigned int exp, int bit_min, int bit_max, int stages) {
  int level = bit_max;
  uint64_t k_low = k_for_bit_level(exp, bit_min);
  if (stages == 1 && k_for_bit_level(exp, bit_max) - k_low > STAGE_K_RANGE_LIMIT) {
    int n = bit_max - bit_min;
    while (n > 1) {
      level--;
      n--;
      if (k_for_bit_level(exp, level) - k_low <= STAGE_K_RANGE_LIMIT) break;
    }
  }
  return level;
}

int stage_new_bit_min(int hi, int bit_max) { return hi == bit_max ? 0 : hi; }

const stage_ops default_stage_ops = {tf, modify_assignment};

void report_modify_result(int result, const char *workfile) {
  switch (result) {
    case 0: break;
    case 3:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n", workfile);
      break;
    case 4:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n",
             WORK_TEMP_FILE);
      break;
    case 5:
      printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n",
             workfile);
      break;
    case 6:
      printf("ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
      break;
    case 7:
      printf("ERROR: clear_assignment() / modify_assignment(): can't write \"%s\"\n",
             WORK_TEMP_FILE);
      break;
    default:
      printf("ERROR: clear_assignment() / modify_assignment(): Unknown error (%d)\n", result);
      break;
  }
}

assignment_end run_assignment(const stage_ops *ops, tf_context *context, const assignment *job,
                              int workfile_mode, tf_outcome *last) {
  const settings *config = context->config;
  const unsigned int exp = job->exp;
  const int bit_max = job->bit_max;
  // A work file that could not be rewritten would give the same assignment
  // again on the next pass, forever: the loop ends instead.
  int lo = job->bit_min;
  int hi = first_stage_end(exp, job->bit_min, bit_max, config->stages);
  while (hi <= bit_max) {
    if (stop_requested()) {
      printf("stopped before M%u from 2^%d to 2^%d was started\n", exp, lo, hi);
      return ASSIGNMENT_STOPPED;
    }
    const tf_request request = {exp, lo, hi, KERNEL_AUTO, 0, job->id, workfile_mode != 0};
    const tf_outcome outcome = ops->tf(&request, context);
    if (last != NULL) *last = outcome;
    if (outcome.end == TF_FATAL) return ASSIGNMENT_FATAL;
    // Stopped on request: the work file keeps the range as it is.
    if (outcome.end == TF_STOPPED) return ASSIGNMENT_STOPPED;
    if (outcome.end == TF_NOT_RECORDED) return ASSIGNMENT_NOT_RECORDED;
    if (config->stop_after_factor > 0 && outcome.factors > 0) hi = bit_max;
    if (workfile_mode) {
      // Under the work file's lock, and whole even with a second Ctrl-C.
      work_lock lock;
      if (work_lock_take(config->workfile, &lock) == WORK_LOCK_STOPPED) {
        // Its results are recorded; without the lock the work file is not
        // touched, and the next start does the range again.
        printf(
            "stopped while waiting for \"%s\"; M%u from 2^%d to 2^%d is done, but \"%s\" "
            "still lists it\n",
            lock.path, exp, lo, hi, config->workfile);
        return ASSIGNMENT_STOPPED;
      }
      stop_hold_begin();
      kill_point("rewrite");
      // The line that ran, found by its identifier and its numbers as the
      // last stage left them: a twin of it stays for a run of its own.
      int result = ops->modify_assignment(config->workfile, job->id, exp, lo, bit_max,
                                          stage_new_bit_min(hi, bit_max));
      work_lock_release(&lock);
      report_modify_result(result, config->workfile);
      // The record that the range's results are written goes once the work
      // file no longer holds its line (or never did); until then the next
      // start finishes the rewrite from it without reporting the range again.
      if (outcome.record_left && (result == MODIFY_DONE || result == MODIFY_NOT_FOUND)) {
        kill_point("rewritten");
        drop_range_record(exp);
      }
      stop_hold_end();
      if (result == MODIFY_CANT_OPEN_TEMP || result == MODIFY_CANT_RENAME ||
          result == MODIFY_CANT_WRITE_TEMP) {
        return ASSIGNMENT_STUCK;
      }
    }
    lo = hi;
    hi = hi + 1;
  }
  return ASSIGNMENT_DONE;
}

int assignment_loop(const stage_ops *ops, tf_context *context, const cmdline_options *options) {
  const settings *config = context->config;
  sieve_depth *depth = context->depth;
  for (;;) {
    // The identifier goes with the assignment into its results; -tf has none.
    char assignment_id[ASSIGNMENT_ID_MAX + 1] = "";
    assignment job = {options->exp, options->bit_min, options->bit_max, assignment_id};
    if (options->workfile_mode) {
      // A stop while it waited for a client's lock or writer: nothing was
      // merged, and the run ends as a stopped one.
      if (merge_work_add(config->workfile) == WORK_ADD_STOPPED) return stop_exit_code();
      sweep_finished_records(config->workfile);
      int result = get_next_assignment_id(config->workfile, &job.exp, &job.bit_min, &job.bit_max,
                                          assignment_id);
      if (result == ASSIGNMENT_CANT_OPEN) {
        printf("ERROR: get_next_assignment(): can't open \"%s\"\n", config->workfile);
      } else if (result == ASSIGNMENT_NONE_VALID) {
        printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n",
               config->workfile);
      } else if (result != ASSIGNMENT_FOUND) {
        printf("ERROR: get_next_assignment(): Unknown error (%d)\n", result);
      }
      if (result != ASSIGNMENT_FOUND) return 0;
    }
    printf("got assignment: exp=%u bit_min=%d bit_max=%d\n", job.exp, job.bit_min, job.bit_max);
    depth->upper_limit = sieve_primes_limit(job.exp);
    if (depth->primes > depth->upper_limit) {
      depth->primes = depth->upper_limit;
      printf("WARNING: SievePrimes is too big for the current assignment, lowering to %u\n",
             (unsigned int)depth->upper_limit);
      printf("         It is not allowed to sieve primes which are equal or bigger than the \n");
      printf("         exponent itself!\n");
    }
    tf_outcome last = {TF_DONE, 0, SELFTEST_NOT_JUDGED, 0, NULL, false};
    assignment_end end = run_assignment(ops, context, &job, options->workfile_mode, &last);
    if (end == ASSIGNMENT_FATAL) return 1;
    if (end == ASSIGNMENT_STOPPED) return stop_exit_code();
    if (end == ASSIGNMENT_NOT_RECORDED) {
      printf("ERROR: the results of M%u from 2^%d to 2^%d could not be recorded in \"%s\": %s\n",
             job.exp, job.bit_min, job.bit_max, last.record_error_file,
             strerror(last.record_error));
      return 1;
    }
    // A work file that could not be rewritten is an ERROR already shown.
    if (end == ASSIGNMENT_STUCK) return 1;
    if (!options->workfile_mode) return 0;
  }
}
