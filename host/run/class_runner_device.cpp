// A class whose candidates the device sieves itself. The host computes each
// sieving prime's first strike in the class (one small copy per class) and
// queues launches of up to DEVICE_SIEVE_LAUNCH_SEGMENTS segments each on
// one stream; each block sieves one segment and tests its survivors, so no
// candidate crosses the bus. The class ends as with the host sieve: the
// rows that hold factors are read back and reported, and the device's own
// count of the survivors is the class's candidates.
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

void launch_device_sieved(const kernel_info *kernel, unsigned int exp, int bit_min,
                          uint64_t k_start, uint64_t k_max, mystuff_t *mystuff, class_flight *f) {
  const int sieve_primes = device_sieve_primes_for(mystuff, exp);
  const int count = sieve_primes - FIRST_SIEVE_PRIME_INDEX;
  // The class's first strikes and its count in buffers of its slot: the
  // class before may still be running with the other ones. All of the
  // class's work goes to one stream, in order after these copies.
  const int slot = f->slot;
  cudaStream_t stream = mystuff->stream[slot % mystuff->num_streams];
  f->streams = 1u << (slot % mystuff->num_streams);
  f->d_candidates = mystuff->d_sieve_candidates[slot];
  unsigned int *h_k_init = mystuff->h_sieve_k_init[slot];
  sieve_device_first_strikes(exp, k_start, sieve_primes, h_k_init);
  cudaMemcpyAsync(mystuff->d_sieve_k_init[slot], h_k_init, (size_t)count * sizeof(unsigned int),
                  cudaMemcpyHostToDevice, stream);
  cudaMemsetAsync(f->d_candidates, 0, sizeof(unsigned long long), stream);

  device_sieve_launch a;
  memset(&a, 0, sizeof a);
  a.exp = exp;
  a.exp_low_bits = exp_low_bits_for(exp, bit_min, &a.start_exponent);
  a.k_start = k_start;
  a.last_position = k_start <= k_max ? (k_max - k_start) / CLASS_COUNT : 0;
  a.primes = mystuff->d_sieve_primes;
  a.reciprocals = mystuff->d_sieve_reciprocals;
  a.k_init = mystuff->d_sieve_k_init[slot];
  a.prime_count = (unsigned int)count;
  a.small_primes = mystuff->device_sieve_small < (unsigned int)count ? mystuff->device_sieve_small
                                                                     : (unsigned int)count;
  a.d_RES = f->d_RES;
  a.rows = (unsigned int)mystuff->threads_per_grid;
  a.candidates = f->d_candidates;

  // A class whose first k lies past k_max (a range of fewer k than classes)
  // has no segment.
  const uint64_t segments = k_start <= k_max ? a.last_position / DEVICE_SIEVE_BITS + 1 : 0;
  for (uint64_t first = 0; first < segments;) {
    uint64_t n = segments - first;
    if (n > DEVICE_SIEVE_LAUNCH_SEGMENTS) n = DEVICE_SIEVE_LAUNCH_SEGMENTS;
    a.first_position = first * DEVICE_SIEVE_BITS;
    if (kernel->kernel->launch_sieved(&a, stream, (unsigned int)n) != cudaSuccess) break;
    first += n;
  }
  f->progress.sieve_primes = sieve_primes;
}
