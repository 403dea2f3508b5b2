// The run-state record: settings, device facts, streams, buffers, mode and
// counters of one program run. Exactly one instance exists, a local of
// main() passed by pointer; it has no behaviour of its own.
#ifndef TOVRIK_MYSTUFF_H
#define TOVRIK_MYSTUFF_H

#include "host/common/factor_list.h"
#include "host/common/timer.h"
#include "params.h"

// The GPU stream and event handles, declared as both runtimes declare them,
// so that the record does not pull the runtime into every host file.
struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;
struct CUevent_st;
typedef struct CUevent_st *cudaEvent_t;

// Longest work-file name taken from the settings, without the final NUL.
#define WORKFILE_NAME_MAX 50

// Longest assignment identifier (the text between "Factor=" and the first
// comma of a work-file line), without the final NUL: a line holds at most 99
// characters.
#define ASSIGNMENT_ID_MAX 99

// Values of mystuff.mode.
#define MODE_NORMAL 0
#define MODE_SELFTEST_SHORT 1
#define MODE_SELFTEST_FULL 2

struct mystuff_t {
  cudaStream_t stream[MAX_GPU_STREAMS];
  unsigned int *h_ktab[MAX_GPU_STREAMS + MAX_CPU_STREAMS];
  unsigned int *d_ktab[MAX_GPU_STREAMS];
  unsigned int *h_RES;
  unsigned int *t_RES;
  unsigned int *d_RES;
  // The class pipeline: more result arrays, so that a class can end while
  // the next ones run (slot 0 is d_RES, slot s > 0 d_RES_more[s - 1];
  // flight_slots of them could be had, 1: every class ends before the next
  // begins), the stream of the read-backs, the slot of the next class, each
  // slot's events per stream, and when the last class ended.
  unsigned int *d_RES_more[CLASS_FLIGHTS - 1];
  int flight_slots;
  cudaStream_t land_stream;
  int next_slot;
  cudaEvent_t class_done[CLASS_FLIGHTS][MAX_GPU_STREAMS];
  clock_stamp last_landing;
  // The host buffer each stream owns and the free ones, kept from class to
  // class (buffers_assigned: set up).
  int stream_buffer[MAX_GPU_STREAMS];
  int free_buffers[MAX_CPU_STREAMS];
  int buffers_assigned;

  int sieve_primes;              // 250 .. 200000, tuned between classes
  int sieve_primes_adjust;       // 0 or 1
  int sieve_primes_upper_limit;  // per exponent, at most PRIME_TABLE_SIZE
  char workfile[WORKFILE_NAME_MAX + 1];
  int num_streams;  // 1 .. MAX_GPU_STREAMS
  int cpu_streams;  // 1 .. MAX_CPU_STREAMS
  int compute_capability_major;
  int compute_capability_minor;
  int checkpoints;           // 0 or 1
  int mode;                  // MODE_NORMAL, MODE_SELFTEST_SHORT, MODE_SELFTEST_FULL
  int stages;                // 0 or 1
  int stop_after_factor;     // 0 never, 1 after the bit level, 2 after the class
  int threads_per_grid_max;  // from GridSize
  int threads_per_grid;      // multiple of THREADS_PER_BLOCK
  int printmode;             // 0 full, 1 compact
  int classes_done;          // classes of the current tf run, at most TESTED_CLASS_COUNT
  int allowsleep;            // 0 or 1
  // The kernel family tf chooses from and the self-test runs: 1 the CPU
  // build's native kernels, 0 the GPU kernels (always 0 in the CUDA build).
  int cpu_kernels;
  // The device sieve (SieveOnDevice, DeviceSievePrimes): 1 when the device
  // sieves the candidates itself, the number of its sieving primes, and its
  // tables on the device: the primes, their reciprocals and their number
  // (device_sieve_small of them below DEVICE_SIEVE_SHARED_PRIME_LIMIT), the
  // exponent's tables from which the device computes each class's first
  // strikes (for device_tables_exp and device_tables_primes, 0 for none
  // yet), and per slot of the class pipeline a class's first strikes and
  // two counts: [0] the candidates its launches tested, [1] the first
  // strikes whose check failed.
  int sieve_on_device;
  int device_sieve_primes;
  unsigned int *d_sieve_primes;
  unsigned long long *d_sieve_reciprocals;
  unsigned int *d_sieve_exp_twice;
  unsigned int *d_sieve_start_inverse;
  unsigned int *h_sieve_tables;  // the host's copy of the two, one after the other
  unsigned int device_tables_exp;
  int device_tables_primes;
  unsigned int *d_sieve_k_init[CLASS_FLIGHTS];
  unsigned long long *d_sieve_candidates[CLASS_FLIGHTS];
  unsigned int device_sieve_small;
  // The first result of the current tf run that a record writer could not
  // keep: the system's error number (0: every result kept) and the file.
  // The residue class whose factors the class runner reports (-1 for rows
  // that come from no class: the report's own tests), and how many it
  // reported that the host could not prove (each ends the run).
  int factor_class;
  int false_factors;
  int record_error;
  const char *record_error_file;
  // results.json.txt: 1 when it is written (JSONResults), the user and
  // computer names it gives (V5UserID, ComputerID; "" when not set), the
  // identifier of the current assignment ("" for -tf and a line without
  // one) and the factors of the current range.
  int json_results;
  char v5_user_id[WORKFILE_NAME_MAX + 1];
  char computer_id[WORKFILE_NAME_MAX + 1];
  char assignment_id[ASSIGNMENT_ID_MAX + 1];
  factor_list found;
};

#endif
