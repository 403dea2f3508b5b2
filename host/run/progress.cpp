#include "host/run/progress.h"

#include <stdio.h>

#include "host/run/report.h"

void format_progress_line(char *out, int size, const mystuff_t *mystuff, const class_progress *p) {
  int n = 0;
  uint64_t candidates = p->candidates;
  uint64_t ms = p->class_time_us / 1000;
  if (ms == 0) ms = 1;
  n += snprintf(out + n, (size_t)(size - n), "%4llu/%4d", (unsigned long long)p->class_number,
                CLASS_COUNT);
  if (candidates < 1000000000ULL) {
    n += snprintf(out + n, (size_t)(size - n), " | %9.2fM", (double)candidates / 1e6);
  } else {
    n += snprintf(out + n, (size_t)(size - n), " | %9.2fG", (double)candidates / 1e9);
  }
  double seconds = (double)ms / 1000.0;
  const char *time_format = ms < 100000     ? " | %6.3fs"
                            : ms < 1000000  ? " | %6.2fs"
                            : ms < 10000000 ? " | %6.1fs"
                                            : " | %6.0fs";
  n += snprintf(out + n, (size_t)(size - n), time_format, seconds);
  n += snprintf(out + n, (size_t)(size - n), " | %6.2fM/s",
                (double)candidates / ((double)ms * 1000.0));
  n += snprintf(out + n, (size_t)(size - n), " | %11d", p->sieve_primes);
  if (mystuff->mode == MODE_NORMAL && (double)ms > 250.0) {
    long long left = (long long)TESTED_CLASS_COUNT - mystuff->classes_done;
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
  const char *end = "";
  if (mystuff->mode == MODE_NORMAL)
    end = mystuff->printmode == 1 ? "\r" : "\n";
  else if (mystuff->printmode == 0)
    end = "\n";
  snprintf(out + n, (size_t)(size - n), "%s", end);
}

int adjusted_sieve_primes(int sieve_primes, int upper_limit, uint64_t average_wait_us) {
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

void report_progress(mystuff_t *mystuff, const class_progress *p) {
  // The short self-test neither shows the line nor tunes the sieve.
  if (mystuff->mode == MODE_SELFTEST_SHORT) return;
  report_progress_line(mystuff, p);
  if (p->wait_count > 0 && mystuff->sieve_primes_adjust == 1) {
    mystuff->sieve_primes = adjusted_sieve_primes(
        mystuff->sieve_primes, mystuff->sieve_primes_upper_limit, p->wait_sum_us / p->wait_count);
  }
}
