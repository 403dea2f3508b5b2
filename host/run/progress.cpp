/*
 * Turns one class's measurements into a row of the progress table, and picks the next class's
 * sieve depth from its average wait. That average is wait_sum_us / wait_count; a class without
 * waits shows n.a. and leaves the depth alone. No state is kept here: the depth lives in the
 * caller's sieve_depth.
 */
#include "host/run/progress.h"

#include <stdio.h>

sieve_depth sieve_depth_of(const settings *s) {
  return sieve_depth{s->sieve_primes, PRIME_TABLE_SIZE, s->sieve_primes_adjust};
}

void format_progress_line(char *out, int size, const run_policy *policy, int print_mode,
                          int classes_done, const class_progress *p) {
  // n grows by each piece's full length, so size must exceed the whole line for size - n to stay
  // positive.
  int n = 0;
  uint64_t candidates = p->candidates;
  uint64_t ms = p->class_time_us / 1000;
  // The rate divides by ms, so a class shorter than 1 ms counts as 1 ms.
  if (ms == 0) ms = 1;
  n += snprintf(out + n, (size_t)(size - n), "%4llu/%4d", (unsigned long long)p->class_number,
                CLASS_COUNT);
  if (candidates < 1000000000ULL) {
    n += snprintf(out + n, (size_t)(size - n), " | %9.2fM", (double)candidates / 1e6);
  } else {
    n += snprintf(out + n, (size_t)(size - n), " | %9.2fG", (double)candidates / 1e9);
  }
  double seconds = (double)ms / 1000.0;
  // Dropping decimals as the time grows keeps the column six wide: 99.999, 100.00, 1000.0.
  const char *time_format = ms < 100000     ? " | %6.3fs"
                            : ms < 1000000  ? " | %6.2fs"
                            : ms < 10000000 ? " | %6.1fs"
                                            : " | %6.0fs";
  n += snprintf(out + n, (size_t)(size - n), time_format, seconds);
  n += snprintf(out + n, (size_t)(size - n), " | %6.2fM/s",
                (double)candidates / ((double)ms * 1000.0));
  n += snprintf(out + n, (size_t)(size - n), " | %11d", p->sieve_primes);
  if (policy->shows_eta && (double)ms > 250.0) {
    long long left = (long long)TESTED_CLASS_COUNT - classes_done;
    // Adding 500 rounds to the nearest second: 10 classes left at 1250 ms give 13000 / 1000 = 13
    // s.
    unsigned long long eta = (unsigned long long)((left * (long long)ms + 500) / 1000);
    if (eta < 3600) {
      n += snprintf(out + n, (size_t)(size - n), " | %2llum%02llus", eta / 60, eta % 60);
    } else if (eta < 86400) {
      n += snprintf(out + n, (size_t)(size - n), " | %2lluh%02llum", eta / 3600, (eta / 60) % 60);
    } else {
      n +=
          snprintf(out + n, (size_t)(size - n), " | %2llud%02lluh", eta / 86400, (eta / 3600) % 24);
    }
  } else {
    n += snprintf(out + n, (size_t)(size - n), " |   n.a.");
  }
  if (p->wait_count > 0) {
    n += snprintf(out + n, (size_t)(size - n), " | %7lluus",
                  (unsigned long long)(p->wait_sum_us / p->wait_count));
  } else {
    n += snprintf(out + n, (size_t)(size - n), " |      n.a.");
  }
  snprintf(out + n, (size_t)(size - n), "%s", print_mode == 1 ? policy->compact_line_end : "\n");
}

int adjusted_sieve_primes(int sieve_primes, int upper_limit, uint64_t average_wait_us) {
  // Waits of 200 to 750 us change nothing; 25000 primes become 28125 above that band and 21875
  // below it, then are clamped.
  if (average_wait_us > 750 && sieve_primes < upper_limit) {
    sieve_primes = (int)((long long)sieve_primes * 9 / 8);
    if (sieve_primes > upper_limit) sieve_primes = upper_limit;
  }
  if (average_wait_us < 200 && sieve_primes > SIEVE_PRIMES_MIN) {
    sieve_primes = (int)((long long)sieve_primes * 7 / 8);
    if (sieve_primes < SIEVE_PRIMES_MIN) sieve_primes = SIEVE_PRIMES_MIN;
  }
  return sieve_primes;
}

void tune_sieve_depth(sieve_depth *depth, const run_policy *policy, const class_progress *p) {
  // The wait_count test also guards the division below.
  if (!policy->tunes_sieve || depth->adjust != 1 || p->wait_count == 0) return;
  depth->primes =
      adjusted_sieve_primes(depth->primes, depth->upper_limit, p->wait_sum_us / p->wait_count);
}
