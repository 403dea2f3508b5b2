#include "host/run/tf.h"

#include <stdio.h>

#include "gpu/gpu_runtime.h"
#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_writer.h"
#include "host/run/class_runner.h"
#include "host/run/range_stop.h"
#include "host/run/results_json.h"
#include "host/sieve/sieve.h"

// The self-test's verdict from the factors the class runner stored: the
// expected q in the result words of the kernel's limbs.
static int selftest_verdict(const mystuff_t *mystuff, unsigned int exp, uint64_t test_k,
                            const kernel_info *kernel) {
  unsigned __int128 q = (unsigned __int128)2 * test_k * exp + 1;
  const int bits = kernel != NULL ? kernel->limb_bits : 32;
  const unsigned int mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const unsigned int expected[3] = {(unsigned int)(q >> (2 * bits)),
                                    (unsigned int)(q >> bits) & mask, (unsigned int)q & mask};
  const unsigned int *h = mystuff->h_RES;
  unsigned int n = h[0] < RES_MAX_FACTORS ? h[0] : RES_MAX_FACTORS;
  if (n == 0) {
    report_selftest_no_factor(mystuff, exp);
    return TF_SELFTEST_NO_FACTOR;
  }
  int matches = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (h[1 + 3 * i] == expected[0] && h[2 + 3 * i] == expected[1] && h[3 + 3 * i] == expected[2]) {
      matches++;
    }
  }
  if (matches == 1) {
    report_selftest_passed(mystuff, exp);
    return TF_SELFTEST_PASSED;
  }
  report_selftest_wrong_factor(mystuff, exp, expected, h + 1, n);
  return TF_SELFTEST_WRONG_FACTOR;
}

// What the class loop of one range shares with the end of each class.
struct range_walk {
  mystuff_t *mystuff;
  unsigned int exp;
  int bit_min, bit_max;
  uint64_t k_min;
  int last;
  bool checkpoints;
  int factors;
  int classes_run;
};

// What end_of_class returns besides tf's own codes: go on with the next
// class, or end the range here (StopAfterFactor=2).
#define CLASS_GO_ON 0
#define CLASS_BREAK 1

// Classes shorter than this overlap: the next one is launched before this
// one ends.
#define CLASS_OVERLAP_MAX_US 1000000

// The end of a launched class: its progress line and factors, the checks
// of the device and of the records, its checkpoint and the stop rules.
static int end_of_class(range_walk *w, class_flight *f) {
  mystuff_t *mystuff = w->mystuff;
  const int cls = (int)(f->k_start - w->k_min);
  const int mode = mystuff->mode;
  if (!f->header_shown) report_class_header(mystuff, w->classes_run);
  mystuff->classes_done++;
  w->classes_run++;
  mystuff->factor_class = cls;
  w->factors += land_class(f, mystuff);
  // A factor the host could not prove means a faulty device or kernel:
  // the class counts as a device error, its checkpoint is not written.
  if (mystuff->false_factors != 0) {
    report_line("ERROR: %d reported factor(s) of class %d could not be proved\n",
                mystuff->false_factors, cls);
    return TF_FATAL;
  }
  cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    report_line("ERROR: cudaGetLastError() returned %d: %s\n", (int)error,
                cudaGetErrorString(error));
    return TF_FATAL;
  }
  // A class whose factors could not be recorded is not checkpointed:
  // the next start runs it again and records them then.
  if (mystuff->record_error != 0) return TF_NOT_RECORDED;
  // A second Ctrl-C now waits until the files are replaced whole.
  stop_hold_begin();
  // The factors' side file first: a checkpoint never counts one it lacks.
  if (w->checkpoints && keep_range_factors(mystuff, w->exp, w->bit_min, w->bit_max)) {
    checkpoint_hand_over(w->exp, w->bit_min, w->bit_max, cls, w->factors);
  }
  stop_hold_end();
  if (mode == MODE_NORMAL && mystuff->stop_after_factor >= 2 && w->factors > 0 && cls != w->last) {
    fflush(NULL);
    return CLASS_BREAK;
  }
  if (mode == MODE_NORMAL && stop_after_class(mystuff, w->exp, w->bit_min, w->bit_max, w->k_min,
                                              cls, w->last, w->checkpoints)) {
    fflush(NULL);
    return TF_STOPPED;
  }
  return CLASS_GO_ON;
}

int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel) {
  const int mode = mystuff->mode;
  report_run_start(mystuff, exp, bit_min, bit_max);
  if (mode != MODE_NORMAL && mode != MODE_SELFTEST_SHORT && mode != MODE_SELFTEST_FULL) {
    report_line("ERROR, invalid mode for tf(): %d\n", mode);
    return -1;
  }
  clock_stamp start;
  timer_start(&start);
  mystuff->classes_done = 0;
  mystuff->record_error = 0;
  mystuff->false_factors = 0;
  // A self-test whose class fails the filter runs no class; its verdict must
  // not come from the factors of the run before it.
  if (mode != MODE_NORMAL) mystuff->h_RES[0] = 0;

  uint64_t k_min = k_for_bit_level(exp, bit_min), k_max = k_for_bit_level(exp, bit_max);
  if (mode != MODE_NORMAL) selftest_window(test_k, &k_min, &k_max);
  k_min -= k_min % CLASS_COUNT;
  report_k_range(mystuff, k_min, k_max);
  if (kernel == KERNEL_AUTO) {
    kernel = choose_kernel(mystuff->cpu_kernels == 1 ? KERNEL_FAMILY_CPU : KERNEL_FAMILY_GPU,
                           mystuff->compute_capability_major, bit_min, bit_max);
  }
  const kernel_info *chosen = kernel_by_number(kernel);
  const char *name = kernel_name(kernel);
  report_kernel(mystuff, name);

  int first = 0, last = CLASS_COUNT - 1, factors = 0, classes_before_restart = 0;
  bool checkpoints = mode == MODE_NORMAL && mystuff->checkpoints == 1;
  if (mode != MODE_NORMAL) {
    first = last = test_class % CLASS_COUNT;
  } else if (checkpoints) {
    int cls, stored;
    if (load_checkpoint(exp, bit_min, bit_max, &cls, &stored)) {
      report_checkpoint_resumed(mystuff, cls, stored);
      resume_range_factors(mystuff, exp, bit_min, bit_max, stored);
      first = cls + 1;
      factors = stored;
      for (int c = 0; c <= cls; c++) {
        if (class_can_hold_factors(exp, k_min + (uint64_t)c)) mystuff->classes_done++;
      }
      classes_before_restart = mystuff->classes_done;
    } else if (foreign_checkpoint(exp, bit_min, bit_max)) {
      checkpoints = false;
    }
  }

  // In a normal run of short classes a class is launched before the ones
  // before it end, so that the device does not wait for the host's end of
  // a class; the ends still come in the order of the classes. Long classes
  // gain nothing by it and would make a stop wait for more classes.
  class_flight flights[CLASS_FLIGHTS];
  const int depth = mode == MODE_NORMAL && mystuff->flight_slots > 1 ? mystuff->flight_slots : 1;
  int oldest = 0, pending = 0;  // flights[oldest .. oldest + pending) wait to end
  range_walk walk = {mystuff, exp, bit_min, bit_max, k_min, last, checkpoints, factors, 0};
  int outcome = CLASS_GO_ON;
  uint64_t last_class_us = UINT64_MAX;
  for (int cls = first; cls <= last && outcome == CLASS_GO_ON; cls++) {
    uint64_t k_start = k_min + (uint64_t)cls;
    if (class_can_hold_factors(exp, k_start)) {
      if (chosen == NULL) {
        report_class_header(mystuff, walk.classes_run);
        report_line("ERROR: Unknown kernel selected (%d)!\n", kernel);
        return TF_FATAL;
      }
      if (mystuff->sieve_on_device != 1) sieve_start_class(exp, k_start, mystuff->sieve_primes);
      class_flight *f = &flights[(oldest + pending) % CLASS_FLIGHTS];
      // With no class before it still to end, nothing can come between the
      // header and the class's line: it is shown before the class starts,
      // as a long class's log should show.
      if (pending == 0) report_class_header(mystuff, walk.classes_run);
      launch_class(chosen, exp, bit_min, k_start, k_max, mystuff, f);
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
      drop_class(&flights[oldest], mystuff);
    }
  }
  // Whatever ended the range, its last checkpoint is on disk from here on.
  checkpoint_settle();
  factors = walk.factors;
  if (outcome != CLASS_GO_ON && outcome != CLASS_BREAK) return outcome;
  report_classes_done(mystuff);

  write_range_summary(mystuff, exp, bit_min, bit_max, factors, name);
  int result = factors;
  if (mode == MODE_NORMAL) {
    // Without its summary in the results the range is not done: the
    // checkpoint stays, so the next start only reports it again.
    if (mystuff->record_error != 0) return TF_NOT_RECORDED;
    if (checkpoints) remove_checkpoint(exp);
    // After the checkpoint: a side file without one is never read.
    if (checkpoints) forget_range_factors(exp);
  } else {
    result = selftest_verdict(mystuff, exp, test_k, chosen);
  }
  report_time(mystuff, timer_elapsed(&start) / 1000, classes_before_restart);
  return result;
}
