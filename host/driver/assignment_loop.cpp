#include "host/driver/assignment_loop.h"

#include <stdio.h>
#include <string.h>

#include "host/common/stop_signal.h"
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

int run_assignment(const stage_ops *ops, mystuff_t *mystuff, unsigned int exp, int bit_min,
                   int bit_max, int workfile_mode) {
  // A work file that could not be rewritten would give the same assignment
  // again on the next pass, forever: the loop ends instead.
  int lo = bit_min;
  int hi = first_stage_end(exp, bit_min, bit_max, mystuff->stages);
  while (hi <= bit_max) {
    if (stop_requested()) {
      printf("stopped before M%u from 2^%d to 2^%d was started\n", exp, lo, hi);
      return ASSIGNMENT_STOPPED;
    }
    int factors = ops->tf(exp, lo, hi, mystuff, 0, 0, 0);
    if (factors == TF_FATAL) return ASSIGNMENT_FATAL;
    // Stopped on request: the work file keeps the range as it is.
    if (factors == TF_STOPPED) return ASSIGNMENT_STOPPED;
    if (factors == TF_NOT_RECORDED) return ASSIGNMENT_NOT_RECORDED;
    if (mystuff->stop_after_factor > 0 && factors > 0) hi = bit_max;
    if (workfile_mode) {
      // Under the work file's lock, and whole even with a second Ctrl-C.
      work_lock lock;
      work_lock_take(mystuff->workfile, &lock);
      stop_hold_begin();
      int result = ops->modify_assignment(mystuff->workfile, exp, lo, bit_max,
                                          stage_new_bit_min(hi, bit_max));
      work_lock_release(&lock);
      report_modify_result(result, mystuff->workfile);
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

int assignment_loop(const stage_ops *ops, mystuff_t *mystuff, const cmdline_options *options) {
  for (;;) {
    unsigned int exp = options->exp;
    int bit_min = options->bit_min, bit_max = options->bit_max;
    // The identifier goes with the assignment into its results; -tf has none.
    mystuff->assignment_id[0] = '\0';
    if (options->workfile_mode) {
      merge_work_add(mystuff->workfile);
      int result = get_next_assignment_id(mystuff->workfile, &exp, &bit_min, &bit_max,
                                          mystuff->assignment_id);
      if (result == ASSIGNMENT_CANT_OPEN) {
        printf("ERROR: get_next_assignment(): can't open \"%s\"\n", mystuff->workfile);
      } else if (result == ASSIGNMENT_NONE_VALID) {
        printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n",
               mystuff->workfile);
      } else if (result != ASSIGNMENT_FOUND) {
        printf("ERROR: get_next_assignment(): Unknown error (%d)\n", result);
      }
      if (result != ASSIGNMENT_FOUND) return 0;
    }
    printf("got assignment: exp=%u bit_min=%d bit_max=%d\n", exp, bit_min, bit_max);
    mystuff->sieve_primes_upper_limit = sieve_primes_limit(exp);
    if (mystuff->sieve_primes > mystuff->sieve_primes_upper_limit) {
      mystuff->sieve_primes = mystuff->sieve_primes_upper_limit;
      printf("WARNING: SievePrimes is too big for the current assignment, lowering to %u\n",
             (unsigned int)mystuff->sieve_primes_upper_limit);
      printf("         It is not allowed to sieve primes which are equal or bigger than the \n");
      printf("         exponent itself!\n");
    }
    int result = run_assignment(ops, mystuff, exp, bit_min, bit_max, options->workfile_mode);
    if (result == ASSIGNMENT_FATAL) return 1;
    if (result == ASSIGNMENT_STOPPED) return stop_exit_code();
    if (result == ASSIGNMENT_NOT_RECORDED) {
      printf("ERROR: the results of M%u from 2^%d to 2^%d could not be recorded in \"%s\": %s\n",
             exp, bit_min, bit_max, mystuff->record_error_file, strerror(mystuff->record_error));
      return 1;
    }
    if (result == ASSIGNMENT_STUCK || !options->workfile_mode) return 0;
  }
}
