// The host side of one residue class, common to every kernel: the stream
// pipeline that keeps the sieve, the copies and the kernels busy at once,
// then the progress line and the factor report.
#ifndef TOVRIK_CLASS_RUNNER_H
#define TOVRIK_CLASS_RUNNER_H

#include <stdint.h>

#include "gpu/kernel_table.h"
#include "host/common/timer.h"
#include "host/run/class_pipeline.h"
#include "host/run/progress.h"
#include "host/run/range_state.h"
#include "host/run/report.h"

// What the class runner works with: the pipeline it drives, the host
// sieve's depth it uses and tunes, and the range whose progress and factors
// it reports.
struct class_run {
  class_pipeline *pipeline;
  sieve_depth *depth;
  const report_sink *sink;
  range_state *range;
};

// A class whose work is queued on the device and whose end is still to
// come: the streams it used (bit s for stream s), its result array and,
// with the device sieve, the device's count of its candidates.
struct class_flight {
  const kernel_info *kernel;
  unsigned int exp;
  uint64_t k_start;  // the class's first k
  int slot;          // its result array, its events, its device-sieve buffers
  unsigned int streams;
  unsigned int *d_results;
  unsigned long long *d_candidates;
  unsigned long long *d_failed;  // the first strikes whose check failed
  clock_stamp launched;
  class_progress progress;
  bool header_shown;  // the progress header it may need is already printed
};

// Queues the class of k_start up to k_max with the kernel, its candidates
// sieved on the host or, with SieveOnDevice, on the device. Consecutive
// classes take the flight_slots result arrays in turn, so that one may land
// while the next ones run.
void launch_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
                  uint64_t k_max, const class_run *run, class_flight *f);

// The device-sieve half of launch_class (class_runner_device.cpp).
void launch_device_sieved(const kernel_info *kernel, unsigned int exp, int bit_min,
                          uint64_t k_start, uint64_t k_max, class_pipeline *p, class_flight *f);

// The end of a launched class: waits for its own work, reads back the rows
// that hold factors, prints the progress line, tunes the host sieve's
// depth and reports the factors; returns their number.
int land_class(class_flight *f, const class_run *run);

// The end of a launched class that will not be reported (the range stopped
// after the class before it): waits for it and leaves its result array all
// zero.
void drop_class(class_flight *f, class_pipeline *p);

// launch_class and land_class at once; returns the number of factors found.
int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, const class_run *run);

// What read_found_rows returns when the found list overflowed.
#define FOUND_ROWS_ALL (-1)

// The read-back at the end of a class, after its work is done: copies the
// rows of the result array that hold a factor into p->h_results (at their
// own places) and clears them on the device, with the found list, so that
// the array is all zero for the next class. Returns the number of those
// rows, their indices in ascending order in rows; or FOUND_ROWS_ALL when
// more rows than the list holds found a factor: h_results then holds the
// whole array, which is cleared.
int read_found_rows(class_pipeline *p, unsigned int rows[RES_LIST_MAX]);
// The same for the result array d (read_found_rows reads that of slot 0).
int read_found_rows_in(class_pipeline *p, unsigned int *d, unsigned int rows[RES_LIST_MAX]);

#endif
