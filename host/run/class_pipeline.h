// The device pipeline that the class runner drives: the launch size, the
// streams, the host buffers of sieved candidates, the result arrays of the
// classes in flight with their events, and the device sieve's tables.
// Built once at start-up for the settings and the device, kept from class
// to class and from range to range, released at the end.
#ifndef TOVRIK_CLASS_PIPELINE_H
#define TOVRIK_CLASS_PIPELINE_H

#include "host/common/timer.h"
#include "host/files/settings.h"
#include "params.h"

// The GPU stream and event handles, declared as both runtimes declare them,
// so that the pipeline does not pull the runtime into every host file.
struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;
struct CUevent_st;
typedef struct CUevent_st *cudaEvent_t;

// The device sieve's tables: the primes and their reciprocals (`small` of
// them below DEVICE_SIEVE_SHARED_PRIME_LIMIT), the exponent's tables from
// which the device computes each class's first strikes (for tables_exp and
// tables_primes; 0 for none yet) with the host's copy of the two, one after
// the other, and per slot of the class pipeline a class's first strikes and
// two counts: [0] the candidates its launches tested, [1] the first strikes
// whose check failed.
struct device_sieve_tables {
  int primes;  // DeviceSievePrimes
  unsigned int small;
  unsigned int *d_primes;
  unsigned long long *d_reciprocals;
  unsigned int *d_exp_twice;
  unsigned int *d_start_inverse;
  unsigned int *h_tables;
  unsigned int tables_exp;
  int tables_primes;
  unsigned int *d_k_init[CLASS_FLIGHTS];
  // Per class in flight: its survivors, and its first strikes whose check
  // failed. Each is an allocation of its own, as a kernel argument must be
  // one on OpenCL.
  unsigned long long *d_counts[CLASS_FLIGHTS];
  unsigned long long *d_failed[CLASS_FLIGHTS];
};

struct class_pipeline {
  int threads_per_grid;  // a multiple of THREADS_PER_BLOCK
  int num_streams;       // 1 .. MAX_GPU_STREAMS
  int cpu_streams;       // 1 .. MAX_CPU_STREAMS
  int allow_sleep;       // 1: the host sleeps while it waits for a stream
  int sieve_on_device;   // 1: the device sieves the candidates itself
  cudaStream_t stream[MAX_GPU_STREAMS];
  // The host buffers of sieved candidates and each stream's copy of one.
  // Each buffer is at every moment owned by one stream, or free; which
  // buffer each stream owns outlives a class (buffers_assigned: set up).
  unsigned int *h_ktab[MAX_GPU_STREAMS + MAX_CPU_STREAMS];
  unsigned int *d_ktab[MAX_GPU_STREAMS];
  int stream_buffer[MAX_GPU_STREAMS];
  int free_buffers[MAX_CPU_STREAMS];
  int buffers_assigned;
  // The result arrays, one a slot, so that a class can end while the next
  // ones run (flight_slots of them could be had; 1: every class ends before
  // the next begins), the host's copy of one, the stream of the read-backs,
  // the slot of the next class, each slot's events per stream, and when the
  // last class ended.
  unsigned int *d_results[CLASS_FLIGHTS];
  unsigned int *h_results;
  int flight_slots;
  cudaStream_t land_stream;
  int next_slot;
  cudaEvent_t class_done[CLASS_FLIGHTS][MAX_GPU_STREAMS];
  clock_stamp last_landing;
  device_sieve_tables sieve;
};

// Builds the pipeline for the settings and the launch size, with the host
// sieve's bit arrays, and the device sieve's tables when the device sieves.
// 0 when everything is in place; 1 after the failure's message (the
// program then ends, leaving the release to the operating system).
int pipeline_create(class_pipeline *p, const settings *s, int threads_per_grid);
void pipeline_release(class_pipeline *p);

#endif
