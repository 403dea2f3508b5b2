// The parameters of a launch of the device sieve (gpu/sieve_device.h), in
// plain types so that host code may fill them without the device code.
#ifndef TOVRIK_SIEVE_DEVICE_LAUNCH_H
#define TOVRIK_SIEVE_DEVICE_LAUNCH_H

#include "gpu/gpu_runtime.h"
#include "params.h"

// What one launch of the device sieve needs; passed by value.
struct device_sieve_launch {
  unsigned int exp;
  int exp_low_bits;
  int start_exponent;
  unsigned long long k_start;         // the class's position 0
  unsigned long long first_position;  // the first block's, a multiple of DEVICE_SIEVE_BITS
  unsigned long long last_position;   // the class's last position: none after it is tested
  // The sieving primes, ascending, their reciprocals floor(2^64 / p) and
  // the class's first strikes; the first small_primes are below
  // DEVICE_SIEVE_SHARED_PRIME_LIMIT.
  const unsigned int *primes;
  const unsigned long long *reciprocals;
  const unsigned int *k_init;
  unsigned int prime_count;
  unsigned int small_primes;
  unsigned int *d_RES;
  unsigned int rows;               // rows of the result array
  unsigned long long *candidates;  // every block adds the number of its survivors
  // Tests only: each tested position counts itself at index
  // j - first_position (the kernels of the factoring units leave it unread).
  unsigned int *tested;
};

// What a launch of device_first_strikes needs: a class's first strikes,
// computed on the device from the exponent's tables as the host computes
// them (host/sieve), each with the host's check.
struct device_first_launch {
  unsigned int exp;
  unsigned int count;          // primes
  unsigned long long k_start;  // the class's position 0
  const unsigned int *primes;  // as device_sieve_launch's
  const unsigned long long *reciprocals;
  const unsigned int *exp_twice;      // 2 * exp mod p
  const unsigned int *start_inverse;  // (2 * exp * CLASS_COUNT)^-1 mod p
  unsigned int *k_init;               // out: the first strikes
  unsigned long long *failed;         // counts the strikes whose check fails
};

// Queues the first strikes of a->count primes on the stream.
int device_first_strikes(const device_first_launch *a, cudaStream_t stream);

// Tests and benchmarks: the sieve with a tester that counts every position
// it is given in a.tested, in rounds of one candidate per thread (group 1,
// THREADS_PER_BLOCK threads) or of 8 (THREADS_PER_BLOCK / 8 threads), as the
// GPU and the native kernels take them. gpu_shape: the segments are sieved
// as the GPU build sieves them, by all threads of a block, also in the CPU
// build (which otherwise sieves each segment on one thread). chunk_words:
// the words decoded at a time, the build's DEVICE_SIEVE_CHUNK_WORDS or,
// with gpu_shape, the GPU's DEVICE_SIEVE_GPU_CHUNK_WORDS (the same in the
// CUDA build); any other is cudaErrorInvalidValue.
int device_sieve_record(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                        int group, bool gpu_shape = false,
                        unsigned int chunk_words = DEVICE_SIEVE_CHUNK_WORDS);

// Benchmarks: the sieve with a tester that only adds up the positions
// (counted from first_position) it is given, one sum per block b in the
// 64-bit word at a.tested + 16 * b (words of 32 bits; a cache line per
// block), without a store per survivor.
int device_sieve_sum(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                     int group);

#endif
