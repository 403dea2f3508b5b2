// The pipeline's buffers are allocated in this order, each failure named by
// the buffer it concerns.
#include "host/run/class_pipeline.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gpu/gpu_runtime.h"
#include "host/run/gpu_error.h"
#include "host/sieve/sieve.h"

// Stops at the first failure and returns 1 without undoing the earlier allocations; their handles
// stay in p.
static int allocate_buffers(class_pipeline *p) {
  size_t ktab_bytes = (size_t)p->threads_per_grid * sizeof(unsigned int);
  // One row of RES_ROW_WORDS words for each thread of a full launch.
  size_t res_bytes = ktab_bytes * RES_ROW_WORDS;
  for (int i = 0; i < p->num_streams; i++) {
    if (cudaStreamCreate(&p->stream[i]) != cudaSuccess) {
      printf("cudaStreamCreate() failed for stream %d\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  // One buffer for each stream to own, and cpu_streams more that the sieve can fill meanwhile: 3
  // streams and 2 cpu_streams make 5 host buffers, but only 3 device copies. They are page-locked,
  // which lets cudaMemcpyAsync return before the copy is done.
  for (int i = 0; i < p->num_streams + p->cpu_streams; i++) {
    if (cudaHostAlloc((void **)&p->h_ktab[i], ktab_bytes, cudaHostAllocDefault) != cudaSuccess) {
      printf("ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  for (int i = 0; i < p->num_streams; i++) {
    if (cudaMalloc((void **)&p->d_ktab[i], ktab_bytes) != cudaSuccess) {
      printf("ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  // One host copy serves every slot, as classes are read back one at a time.
  if (cudaHostAlloc((void **)&p->h_results, res_bytes, cudaHostAllocDefault) != cudaSuccess) {
    printf("ERROR: cudaHostAlloc(t_RES) failed\n");
    print_last_gpu_error();
    return 1;
  }
  if (cudaMalloc((void **)&p->d_results[0], res_bytes) != cudaSuccess) {
    printf("ERROR: cudaMalloc(d_RES) failed\n");
    print_last_gpu_error();
    return 1;
  }
  // Zeroed once: each class's read-back clears the rows it found, so the
  // array is all zero whenever a class starts.
  cudaMemset(p->d_results[0], 0, res_bytes);
  // The read-backs synchronize on a stream of their own, so they don't wait for kernels that a
  // later class has queued on the other streams.
  if (cudaStreamCreate(&p->land_stream) != cudaSuccess) {
    printf("cudaStreamCreate() failed for the read-back stream\n");
    print_last_gpu_error();
    return 1;
  }
  // More arrays let a class end while the next ones run; as many classes
  // overlap as there is memory for, none without it.
  p->flight_slots = 1;
  for (int i = 0; i < CLASS_FLIGHTS - 1; i++) {
    p->d_results[i + 1] = NULL;
    // Keeps the usable slots contiguous from 0. If slot 1 can't be had, flight_slots stays 1; the
    // next round would need it to be 2, so no further slot is tried.
    if (p->flight_slots != i + 1) continue;
    if (cudaMalloc((void **)&p->d_results[i + 1], res_bytes) == cudaSuccess) {
      cudaMemset(p->d_results[i + 1], 0, res_bytes);
      p->flight_slots++;
    } else {
      p->d_results[i + 1] = NULL;
      // Running out of memory here only means less overlap, so the runtime's stored error is
      // cleared and can't be reported later as the cause of something else.
      cudaGetLastError();
    }
  }
  return 0;
}

// The device sieve's tables: the primes and their reciprocals once, room
// for an exponent's tables, and for each slot of the class pipeline room for
// a class's first strikes and its two counts.
static int allocate_device_sieve(class_pipeline *p) {
  device_sieve_tables *t = &p->sieve;
  // The tables start at the prime of index FIRST_SIEVE_PRIME_INDEX, so each per-prime array has
  // this many entries, not t->primes.
  const int count = p->sieve.primes - FIRST_SIEVE_PRIME_INDEX;
  unsigned int *primes = (unsigned int *)malloc((size_t)count * sizeof(unsigned int));
  uint64_t *reciprocals = (uint64_t *)malloc((size_t)count * sizeof(uint64_t));
  bool failed = primes == NULL || reciprocals == NULL;
  if (!failed) {
    sieve_device_primes(t->primes, primes, reciprocals, &t->small);
    // The || chains stop at the first failed allocation, and the later steps test the flag before
    // they try theirs; pointers not reached stay null.
    failed =
        cudaMalloc((void **)&t->d_primes, (size_t)count * sizeof(unsigned int)) != cudaSuccess ||
        cudaMalloc((void **)&t->d_reciprocals, (size_t)count * sizeof(unsigned long long)) !=
            cudaSuccess;
    failed =
        failed ||
        cudaMalloc((void **)&t->d_exp_twice, (size_t)count * sizeof(unsigned int)) != cudaSuccess ||
        cudaMalloc((void **)&t->d_start_inverse, (size_t)count * sizeof(unsigned int)) !=
            cudaSuccess;
    for (int slot = 0; slot < CLASS_FLIGHTS && !failed; slot++) {
      failed = cudaMalloc((void **)&t->d_k_init[slot], (size_t)count * sizeof(unsigned int)) !=
                   cudaSuccess ||
               cudaMalloc((void **)&t->d_counts[slot], sizeof(unsigned long long)) != cudaSuccess ||
               cudaMalloc((void **)&t->d_failed[slot], sizeof(unsigned long long)) != cudaSuccess;
    }
    // Twice count words: the host's copies of d_exp_twice and d_start_inverse, one after the
    // other. Landing a class also uses this buffer as scratch when it recomputes first strikes
    // whose check failed.
    failed =
        failed || cudaHostAlloc((void **)&t->h_tables, 2 * (size_t)count * sizeof(unsigned int),
                                cudaHostAllocDefault) != cudaSuccess;
    t->tables_exp = 0;
    t->tables_primes = 0;
  }
  if (!failed) {
    // Valid first strikes (below every prime) even before the device has
    // computed any: a segment never strikes outside its array.
    for (int slot = 0; slot < CLASS_FLIGHTS; slot++) {
      cudaMemset(t->d_k_init[slot], 0, (size_t)count * sizeof(unsigned int));
    }
    cudaMemcpy(t->d_primes, primes, (size_t)count * sizeof(unsigned int), cudaMemcpyHostToDevice);
    cudaMemcpy(t->d_reciprocals, reciprocals, (size_t)count * sizeof(uint64_t),
               cudaMemcpyHostToDevice);
  }
  // Both arrays were only the source of the two blocking copies above. After a failed malloc one
  // may be null, which free accepts.
  free(primes);
  free(reciprocals);
  if (failed) {
    printf("ERROR: can't allocate the device sieve's tables\n");
    print_last_gpu_error();
    return 1;
  }
  return 0;
}

int pipeline_create(class_pipeline *p, const settings *s, int threads_per_grid) {
  // The zeroes are relied on later: null events are created at their first use, buffers_assigned
  // at 0 makes the first host-sieved class hand out the buffers, and tables that are never
  // allocated stay null for the release.
  memset(p, 0, sizeof *p);
  p->threads_per_grid = threads_per_grid;
  p->num_streams = s->num_streams;
  p->cpu_streams = s->cpu_streams;
  p->allow_sleep = s->allow_sleep;
  p->sieve_on_device = s->sieve_on_device;
  // Set before allocate_device_sieve, which takes its table sizes from it.
  p->sieve.primes = s->device_sieve_primes;
  if (allocate_buffers(p) != 0) return 1;
  if (sieve_setup() != 0) {
    printf("ERROR: can't allocate the sieve's bit arrays\n");
    return 1;
  }
  if (p->sieve_on_device == 1 && allocate_device_sieve(p) != 0) return 1;
  return 0;
}

// Expects a pipeline that pipeline_create completed: the streams are destroyed by count, without a
// test of each handle.
void pipeline_release(class_pipeline *p) {
  for (int i = 0; i < p->num_streams; i++) cudaStreamDestroy(p->stream[i]);
  cudaFreeHost(p->h_results);
  for (int i = 0; i < p->num_streams + p->cpu_streams; i++) cudaFreeHost(p->h_ktab[i]);
  for (int i = 0; i < p->num_streams; i++) cudaFree(p->d_ktab[i]);
  device_sieve_tables *t = &p->sieve;
  // When the host sieves, these pointers are still null, and cudaFree does nothing with null.
  cudaFree(t->d_primes);
  cudaFree(t->d_reciprocals);
  cudaFree(t->d_exp_twice);
  cudaFree(t->d_start_inverse);
  cudaFreeHost(t->h_tables);
  t->h_tables = NULL;
  for (int slot = 0; slot < CLASS_FLIGHTS; slot++) {
    // Null for a slot whose result array could not be had.
    cudaFree(p->d_results[slot]);
    cudaFree(t->d_k_init[slot]);
    cudaFree(t->d_counts[slot]);
    cudaFree(t->d_failed[slot]);
    for (int i = 0; i < p->num_streams; i++) {
      // An event exists only where a class in this slot has used this stream, so unused pairs are
      // skipped.
      if (p->class_done[slot][i] != NULL) cudaEventDestroy(p->class_done[slot][i]);
    }
  }
  if (p->land_stream != NULL) cudaStreamDestroy(p->land_stream);
  sieve_release();
}
