/*
 * Works through one exponent's range of k class by class and reports the outcome. tf turns the bit
 * range into k limits, narrows them for a self-test, settles on a kernel, then hands each class
 * that passes the divisibility filter to that kernel's runner. What the runner returns is added to
 * the factor total, while the factors themselves are read back from mystuff->h_RES by the
 * self-test verdict. In normal mode a checkpoint can carry the last finished class and the total
 * across a restart.
 */
#include "host/tf.h"

#include <stdio.h>

#include "gpu/class_runner.h"
#include "gpu/gpu_runtime.h"
#include "host/assignment_loop.h"
#include "host/checkpoint.h"
#include "host/results.h"
#include "host/sieve.h"
#include "host/timer.h"
#include "gpu/progress.h"

// The order of the tests sets the priority, since the ranges overlap. With major version 2 or
// higher, 70 to 71 gets BARRETT79, 60 to 64 falls through to 75BIT, 80 to 81 gets BARRETT92, and
// 80 to 82 gets 95BIT because BARRETT92 is chosen for a single bit level only.
int choose_kernel(int compute_capability_major, int bit_min, int bit_max) {
  if (compute_capability_major == 1 && bit_max <= 71) return KERNEL_71BIT_MUL24;
  if (bit_min >= 64 && bit_max <= 79) return KERNEL_BARRETT79_MUL32;
  if (bit_max <= 75) return KERNEL_75BIT_MUL32;
  if (bit_min >= 64 && bit_max <= 92 && bit_max - bit_min == 1) return KERNEL_BARRETT92_MUL32;
  return KERNEL_95BIT_MUL32;
}

const char *kernel_name(int kernel) {
  switch (kernel) {
    case KERNEL_71BIT_MUL24: return "71bit_mul24";
    case KERNEL_75BIT_MUL32: return "75bit_mul32";
    case KERNEL_95BIT_MUL32: return "95bit_mul32";
    case KERNEL_BARRETT79_MUL32: return "barrett79_mul32";
    case KERNEL_BARRETT92_MUL32: return "barrett92_mul32";
  }
  // A printable text instead of NULL, because tf prints the name before it finds out that no
  // runner exists.
  return "UNKNOWN kernel";
}

typedef int (*class_runner)(unsigned int, int, uint64_t, uint64_t, mystuff_t *);

// A new kernel number needs a case here and in kernel_name; without one here, tf ends with
// TF_FATAL at the first class it would run.
static class_runner runner_for(int kernel) {
  switch (kernel) {
    case KERNEL_71BIT_MUL24: return run_class_71;
    case KERNEL_75BIT_MUL32: return run_class_75;
    case KERNEL_95BIT_MUL32: return run_class_95;
    case KERNEL_BARRETT79_MUL32: return run_class_barrett79;
    case KERNEL_BARRETT92_MUL32: return run_class_barrett92;
  }
  return NULL;
}

bool class_can_hold_factors(unsigned int exp, uint64_t k) {
  // r = 2 k exp on reduced residues; q = r + 1.
  unsigned int r8 = (unsigned int)((2 * (exp % 8) * (k % 8)) % 8);
  // r is even, so r mod 8 of 0 or 6 gives q = 1 or 7 mod 8, while 2 or 4 gives 3 or 5. For exp =
  // 11, k = 1: 2 * 3 * 1 = 6, so q = 23 passes.
  if (r8 == 2 || r8 == 4) return false;
  static const unsigned int moduli[] = {3, 5, 7, 11};
  for (unsigned int m : moduli) {
    // A remainder of m - 1 for r means that m divides q = r + 1.
    if ((2 * (exp % m) * (k % m)) % m == m - 1) return false;
  }
  return true;
}

void selftest_window(int mode, uint64_t test_k, uint64_t *k_min, uint64_t *k_max) {
  const uint64_t step = mode == MODE_SELFTEST_SHORT ? 20000000000ULL : 100000000000ULL;
  if (*k_max - *k_min <= 3 * step) return;
  // The window starts one full step below the step that contains test_k. In short mode, test_k =
  // 130e9 gives w = 100e9 and a window up to 160e9; each end is applied only where it narrows the
  // range.
  uint64_t w = test_k - test_k % step - step;
  if (w > *k_min) *k_min = w;
  if (w + 3 * step < *k_max || *k_max < *k_min) *k_max = w + 3 * step;
}

// Because e and not t selects the parts, two durations printed with the same e line up: t = 5000
// with e = 7200000 still shows zero hours and minutes before the seconds.
void format_duration(char *out, int size, uint64_t t, uint64_t e) {
  int n = 0;
  if (e > 86400000ULL) n += snprintf(out + n, (size_t)(size - n), "%llud ", (unsigned long long)(t / 86400000ULL));
  if (e > 3600000ULL) n += snprintf(out + n, (size_t)(size - n), "%2lluh ", (unsigned long long)((t / 3600000ULL) % 24));
  if (e > 60000ULL) n += snprintf(out + n, (size_t)(size - n), "%2llum ", (unsigned long long)((t / 60000ULL) % 60));
  snprintf(out + n, (size_t)(size - n), "%2llu.%03llus\n", (unsigned long long)((t / 1000) % 60),
           (unsigned long long)(t % 1000));
}

// The self-test's verdict from the factors the class runner stored.
static int selftest_verdict(const mystuff_t *mystuff, unsigned int exp, uint64_t test_k, int kernel) {
  // The cast comes first so that the whole product is computed in 128 bits.
  unsigned __int128 q = (unsigned __int128)2 * test_k * exp + 1;
  unsigned int hi, mid, lo;
  // The 71-bit kernel's factors are compared as three 24-bit limbs, those of the other kernels as
  // three 32-bit limbs.
  if (kernel == KERNEL_71BIT_MUL24) {
    hi = (unsigned int)(q >> 48);
    mid = (unsigned int)(q >> 24) & 0xFFFFFF;
    lo = (unsigned int)q & 0xFFFFFF;
  } else {
    hi = (unsigned int)(q >> 64);
    mid = (unsigned int)(q >> 32);
    lo = (unsigned int)q;
  }
  const unsigned int *h = mystuff->h_RES;
  // h[0] is the count and the triples follow from h[1], high limb first; the clamp keeps the loops
  // within RES_MAX_FACTORS triples.
  unsigned int n = h[0] < RES_MAX_FACTORS ? h[0] : RES_MAX_FACTORS;
  if (n == 0) {
    printf("ERROR: selftest failed for M%u\n", exp);
    printf("  no factor found\n");
    return TF_SELFTEST_NO_FACTOR;
  }
  int matches = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (h[1 + 3 * i] == hi && h[2 + 3 * i] == mid && h[3 + 3 * i] == lo) matches++;
  }
  // Exactly one match passes. Other factors beside it do no harm, but the expected one reported
  // twice fails.
  if (matches == 1) {
    if (mystuff->mode == MODE_SELFTEST_FULL) printf("selftest for M%u passed!\n", exp);
    return TF_SELFTEST_PASSED;
  }
  printf("ERROR: selftest failed for M%u!\n", exp);
  printf("  expected result: %08X %08X %08X\n", hi, mid, lo);
  for (unsigned int i = 0; i < n; i++) {
    printf("  reported result: %08X %08X %08X\n", h[1 + 3 * i], h[2 + 3 * i], h[3 + 3 * i]);
  }
  return TF_SELFTEST_WRONG_FACTOR;
}

static void print_time_lines(uint64_t t, int classes_before_restart) {
  uint64_t e = t;
  if (classes_before_restart != 0 && classes_before_restart < TESTED_CLASS_COUNT) {
    // Scales the time by all tested classes over those left at the restart: if a quarter was
    // already done, 30 minutes become 40. The condition above also keeps the divisor from being
    // zero.
    e = t * TESTED_CLASS_COUNT / (uint64_t)(TESTED_CLASS_COUNT - classes_before_restart);
  }
  char text[64];
  printf(classes_before_restart == 0 ? "tf(): total time spent: " : "tf(): time spent since restart:   ");
  format_duration(text, sizeof text, t, e);
  printf("%s", text);
  if (classes_before_restart != 0) {
    printf("      estimated total time spent: ");
    format_duration(text, sizeof text, e, e);
    printf("%s", text);
  }
}

// Returns the factor count in normal mode, a TF_SELFTEST_ verdict in the self-test modes, -1 for
// an invalid mode, or TF_FATAL.
int tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *mystuff, int test_class,
       uint64_t test_k, int kernel) {
  const int mode = mystuff->mode;
  if (mode != MODE_SELFTEST_SHORT) printf("tf(%u, %d, %d, ...);\n", exp, bit_min, bit_max);
  if (mode != MODE_NORMAL && mode != MODE_SELFTEST_SHORT && mode != MODE_SELFTEST_FULL) {
    printf("ERROR, invalid mode for tf(): %d\n", mode);
    return -1;
  }
  clock_stamp start;
  timer_start(&start);
  mystuff->classes_done = 0;
  // A self-test whose class fails the filter runs no class; its verdict must
  // not come from the factors of the run before it.
  if (mode != MODE_NORMAL) mystuff->h_RES[0] = 0;

  uint64_t k_min = k_for_bit_level(exp, bit_min), k_max = k_for_bit_level(exp, bit_max);
  if (mode != MODE_NORMAL) selftest_window(mode, test_k, &k_min, &k_max);
  // Makes k_min a multiple of CLASS_COUNT, so that k_min + cls lies in class cls. It has to follow
  // selftest_window, which may move k_min.
  k_min -= k_min % CLASS_COUNT;
  if (mode != MODE_SELFTEST_SHORT) {
    printf(" k_min = %llu\n", (unsigned long long)k_min);
    printf(" k_max = %llu\n", (unsigned long long)k_max);
  }
  if (kernel == KERNEL_AUTO) kernel = choose_kernel(mystuff->compute_capability_major, bit_min, bit_max);
  const char *name = kernel_name(kernel);
  if (mode != MODE_SELFTEST_SHORT) printf("Using GPU kernel \"%s\"\n", name);

  int first = 0, last = CLASS_COUNT - 1, factors = 0, classes_before_restart = 0;
  const bool checkpoints = mode == MODE_NORMAL && mystuff->checkpoints == 1;
  if (mode != MODE_NORMAL) {
    first = last = test_class % CLASS_COUNT;
  } else if (checkpoints) {
    int cls, stored;
    if (load_checkpoint(exp, bit_min, bit_max, &cls, &stored)) {
      printf("\nfound a valid checkpoint file!\n");
      printf("  last finished class was: %d\n", cls);
      printf("  found %d factor(s) already\n\n", stored);
      first = cls + 1;
      factors = stored;
      // The checkpoint gives a class number, not how many classes were run, so the filter is
      // repeated over the finished ones to restore the count.
      for (int c = 0; c <= cls; c++) {
        if (class_can_hold_factors(exp, k_min + (uint64_t)c)) mystuff->classes_done++;
      }
      classes_before_restart = mystuff->classes_done;
    }
  }

  class_runner runner = runner_for(kernel);
  int classes_run = 0;
  for (int cls = first; cls <= last; cls++) {
    uint64_t k_start = k_min + (uint64_t)cls;
    if (class_can_hold_factors(exp, k_start)) {
      sieve_start_class(exp, k_start, mystuff->sieve_primes);
      if (mode != MODE_SELFTEST_SHORT &&
          (classes_run == 0 || (mystuff->printmode == 0 && classes_run % 20 == 0))) {
        printf(PROGRESS_HEADER);
      }
      mystuff->classes_done++;
      classes_run++;
      if (runner == NULL) {
        printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
        return TF_FATAL;
      }
      factors += runner(exp, bit_min, k_start, k_max, mystuff);
      // Checked before the checkpoint is saved, so a class that ended in a GPU error is not
      // recorded as finished and a restart repeats it.
      cudaError_t error = cudaGetLastError();
      if (error != cudaSuccess) {
        printf("ERROR: cudaGetLastError() returned %d: %s\n", (int)error, cudaGetErrorString(error));
        return TF_FATAL;
      }
      if (checkpoints) save_checkpoint(exp, bit_min, bit_max, cls, factors);
      // factors includes those taken over from the checkpoint.
      if (mode == MODE_NORMAL && mystuff->stop_after_factor >= 2 && factors > 0 && cls != last) {
        fflush(NULL);
        break;
      }
    }
    fflush(NULL);
  }
  if (mode != MODE_SELFTEST_SHORT && mystuff->printmode == 1) printf("\n");

  write_range_summary(mystuff, exp, bit_min, bit_max, factors, name);
  int result = factors;
  if (mode == MODE_NORMAL) {
    // Removed only after the summary is written; until then an interrupted run can still resume.
    if (checkpoints) remove_checkpoint(exp);
  } else {
    result = selftest_verdict(mystuff, exp, test_k, kernel);
  }
  if (mode == MODE_SELFTEST_SHORT) return result;
  print_time_lines(timer_elapsed(&start) / 1000, classes_before_restart);
  printf("\n");
  return result;
}
