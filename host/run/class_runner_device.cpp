// A class whose candidates the device sieves itself. The host computes each
// sieving prime's first strike in the class (one small copy per class) and
// queues launches of up to DEVICE_SIEVE_LAUNCH_SEGMENTS segments each over
// the streams in turn; each block sieves one segment and tests its
// survivors, so no candidate crosses the bus. The class ends as with the
// host sieve: the rows that hold factors are read back and reported.
#include <string.h>

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_args.h"
#include "gpu/sieve_device_launch.h"
#include "host/run/class_runner.h"
#include "host/run/k_range.h"
#include "host/run/report.h"
#include "host/sieve/sieve.h"

// DeviceSievePrimes, or fewer for an exponent below the largest of them: a
// prime may strike only when it differs from the exponent.
static int device_sieve_primes_for(const mystuff_t *mystuff, unsigned int exp) {
  int primes = mystuff->device_sieve_primes;
  int limit = sieve_primes_limit(exp);
  return primes < limit ? primes : limit;
}

int run_class_on_device(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
                        uint64_t k_max, mystuff_t *mystuff) {
  clock_stamp class_timer;
  timer_start(&class_timer);
  const int sieve_primes = device_sieve_primes_for(mystuff, exp);
  const int count = sieve_primes - FIRST_SIEVE_PRIME_INDEX;
  sieve_device_first_strikes(exp, k_start, sieve_primes, mystuff->h_sieve_k_init);
  cudaMemcpy(mystuff->d_sieve_k_init, mystuff->h_sieve_k_init, (size_t)count * sizeof(unsigned int),
             cudaMemcpyHostToDevice);
  cudaMemset(mystuff->d_sieve_candidates, 0, sizeof(unsigned long long));

  device_sieve_launch a;
  memset(&a, 0, sizeof a);
  a.exp = exp;
  a.exp_low_bits = exp_low_bits_for(exp, bit_min, &a.start_exponent);
  a.k_start = k_start;
  a.last_position = k_start <= k_max ? (k_max - k_start) / CLASS_COUNT : 0;
  a.primes = mystuff->d_sieve_primes;
  a.reciprocals = mystuff->d_sieve_reciprocals;
  a.k_init = mystuff->d_sieve_k_init;
  a.prime_count = (unsigned int)count;
  a.small_primes = mystuff->device_sieve_small < (unsigned int)count ? mystuff->device_sieve_small
                                                                     : (unsigned int)count;
  a.d_RES = mystuff->d_RES;
  a.rows = (unsigned int)mystuff->threads_per_grid;
  a.candidates = mystuff->d_sieve_candidates;

  int stream_failed = 0;
  // A class whose first k lies past k_max (a range of fewer k than classes)
  // has no segment.
  const uint64_t segments = k_start <= k_max ? a.last_position / DEVICE_SIEVE_BITS + 1 : 0;
  for (uint64_t first = 0, s = 0; first < segments && !stream_failed; s++) {
    uint64_t n = segments - first;
    if (n > DEVICE_SIEVE_LAUNCH_SEGMENTS) n = DEVICE_SIEVE_LAUNCH_SEGMENTS;
    a.first_position = first * DEVICE_SIEVE_BITS;
    cudaStream_t stream = mystuff->stream[s % (uint64_t)mystuff->num_streams];
    stream_failed = kernel->kernel->launch_sieved(&a, stream, (unsigned int)n) != cudaSuccess;
    first += n;
  }

  class_progress progress;
  progress.class_number = k_start % CLASS_COUNT;
  progress.candidates = 0;
  progress.wait_sum_us = 0;
  progress.wait_count = 0;
  progress.sieve_primes = sieve_primes;
  // The device counted the survivors it tested: the class's candidates.
  return finish_class(kernel, exp, &class_timer, &progress, mystuff->d_sieve_candidates, mystuff);
}
