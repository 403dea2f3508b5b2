// The progress line a class runner prints after each class, and the
// automatic tuning of the sieve depth from the measured waits.
//
//       class | candidates |    time | avg. rate | SievePrimes |    ETA | avg. wait
//   3387/4620 |     40.30M | 12.345s |   3.26M/s |       25000 |  3h17m |     512us
#ifndef TOVRIK_PROGRESS_H
#define TOVRIK_PROGRESS_H

#include <stdint.h>

#include "host/files/settings.h"
#include "host/run/run_policy.h"
#include "params.h"

#define PROGRESS_HEADER \
  "    class | candidates |    time | avg. rate | SievePrimes |    ETA | avg. wait\n"

struct class_progress {
  uint64_t class_number;  // k mod 4620
  uint64_t candidates;    // the threads of the class's launches
  uint64_t class_time_us;
  uint64_t wait_sum_us;
  uint32_t wait_count;
  int sieve_primes;  // the primes the class was sieved with
};

// The host sieve's depth, SievePrimes at first: tuned between classes with
// SievePrimesAdjust=1 (adjust), within 250 .. upper_limit, which each
// exponent sets.
struct sieve_depth {
  int primes;
  int upper_limit;
  int adjust;
};

// The depth a run starts with: SievePrimes, tuned with SievePrimesAdjust,
// up to the prime table's size until an exponent sets its own limit.
sieve_depth sieve_depth_of(const settings *s);

// The line with its line end (none in the self-test's compact mode), after
// classes_done classes of the range.
void format_progress_line(char *out, int size, const run_policy *policy, int print_mode,
                          int classes_done, const class_progress *p);

// The sieve depth for the next class: raised by 1/8 after long waits, lowered
// by 1/8 after short ones, within 250 .. sieve_primes_upper_limit.
int adjusted_sieve_primes(int sieve_primes, int upper_limit, uint64_t average_wait_us);

// Tunes the depth after a class, in the runs whose policy tunes it.
void tune_sieve_depth(sieve_depth *depth, const run_policy *policy, const class_progress *p);

#endif
