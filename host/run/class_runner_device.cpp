// A class whose candidates the device sieves itself. The device computes
// each sieving prime's first strike in the class from the exponent's tables
// (copied once per exponent); then come launches of up to
// DEVICE_SIEVE_LAUNCH_SEGMENTS segments each, all on one stream. Each block
// sieves one segment and tests its survivors, so no candidate crosses the
// bus. The class ends as with the host sieve: the rows that hold factors
// are read back and reported, and the device's own count of the survivors
// is the class's candidates.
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
static int device_sieve_primes_for(const device_sieve_tables *t, unsigned int exp) {
  int primes = t->primes;
  int limit = sieve_primes_limit(exp);
  return primes < limit ? primes : limit;
}

// 2*exp mod p and (2*exp*CLASS_COUNT)^-1 mod p of every sieving prime, for
// the device's first strikes. A failed copy is the runtime's error, which
// ends the class and the run.
static bool upload_exponent_tables(device_sieve_tables *t, unsigned int exp, int sieve_primes) {
  const size_t count = (size_t)(sieve_primes - FIRST_SIEVE_PRIME_INDEX);
  unsigned int *tables = t->h_tables;
  sieve_device_exponent_tables(exp, sieve_primes, tables, tables + count);
  bool ok = cudaMemcpy(t->d_exp_twice, tables, count * sizeof(unsigned int),
                       cudaMemcpyHostToDevice) == cudaSuccess &&
            cudaMemcpy(t->d_start_inverse, tables + count, count * sizeof(unsigned int),
                       cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) {
    t->tables_exp = exp;
    t->tables_primes = sieve_primes;
  }
  return ok;
}

void launch_device_sieved(const kernel_info *kernel, unsigned int exp, int bit_min,
                          uint64_t k_start, uint64_t k_max, class_pipeline *p, class_flight *f) {
  device_sieve_tables *t = &p->sieve;
  const int sieve_primes = device_sieve_primes_for(t, exp);
  const int count = sieve_primes - FIRST_SIEVE_PRIME_INDEX;
  // The exponent's tables, once per exponent: every class before has ended.
  if (t->tables_exp != exp || t->tables_primes != sieve_primes) {
    if (!upload_exponent_tables(t, exp, sieve_primes)) return;
  }
  // The class's first strikes and its counts in buffers of its slot, the
  // class before may still be running with the other ones. All of the
  // class's work goes to one stream, in order.
  const int slot = f->slot;
  cudaStream_t stream = p->stream[slot % p->num_streams];
  f->streams = 1u << (slot % p->num_streams);
  f->d_candidates = t->d_counts[slot];
  f->d_failed = t->d_failed[slot];
  cudaMemsetAsync(f->d_candidates, 0, sizeof(unsigned long long), stream);
  cudaMemsetAsync(f->d_failed, 0, sizeof(unsigned long long), stream);
  device_first_launch strikes;
  strikes.exp = exp;
  strikes.count = (unsigned int)count;
  strikes.k_start = k_start;
  strikes.primes = t->d_primes;
  strikes.reciprocals = t->d_reciprocals;
  strikes.exp_twice = t->d_exp_twice;
  strikes.start_inverse = t->d_start_inverse;
  strikes.k_init = t->d_k_init[slot];
  strikes.failed = f->d_failed;
  // Without its first strikes the class is not sieved at all: the failed
  // launch is the runtime's error, which ends the class and the run.
  if (device_first_strikes(&strikes, stream) != cudaSuccess) return;

  device_sieve_launch a;
  memset(&a, 0, sizeof a);
  a.exp = exp;
  a.exp_low_bits = exp_low_bits_for(exp, bit_min, &a.start_exponent);
  a.k_start = k_start;
  a.last_position = k_start <= k_max ? (k_max - k_start) / CLASS_COUNT : 0;
  a.primes = t->d_primes;
  a.reciprocals = t->d_reciprocals;
  a.k_init = t->d_k_init[slot];
  a.prime_count = (unsigned int)count;
  a.small_primes = t->small < (unsigned int)count ? t->small : (unsigned int)count;
  a.d_RES = f->d_results;
  a.rows = (unsigned int)p->threads_per_grid;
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
