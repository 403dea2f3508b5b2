// The host side of one residue class, common to every kernel: the stream
// pipeline that keeps the sieve, the copies and the kernels busy at once,
// then the progress line and the factor report.
#ifndef TOVRIK_CLASS_RUNNER_H
#define TOVRIK_CLASS_RUNNER_H

#include <stdint.h>

#include "gpu/kernel_table.h"
#include "host/common/mystuff.h"
#include "host/common/timer.h"
#include "host/run/progress.h"

// A class whose work is queued on the device and whose end is still to
// come: the streams it used (bit s for stream s), its result array and,
// with the device sieve, the device's count of its candidates.
struct class_flight {
  const kernel_info *kernel;
  unsigned int exp;
  uint64_t k_start;  // the class's first k
  int slot;          // its result array, its events, its device-sieve buffers
  unsigned int streams;
  unsigned int *d_RES;
  unsigned long long *d_candidates;  // and the failed first strikes after it
  clock_stamp launched;
  class_progress progress;
  bool header_shown;  // the progress header it may need is already printed
};

// Queues the class of k_start up to k_max with the kernel, its candidates
// sieved on the host or, with SieveOnDevice, on the device. Consecutive
// classes take the flight_slots result arrays in turn, so that one may land
// while the next ones run.
void launch_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
                  uint64_t k_max, mystuff_t *mystuff, class_flight *f);

// The device-sieve half of launch_class (class_runner_device.cpp).
void launch_device_sieved(const kernel_info *kernel, unsigned int exp, int bit_min,
                          uint64_t k_start, uint64_t k_max, mystuff_t *mystuff, class_flight *f);

// The end of a launched class: waits for its own work, reads back the rows
// that hold factors, prints the progress line and reports the factors;
// returns their number.
int land_class(class_flight *f, mystuff_t *mystuff);

// The end of a launched class that will not be reported (the range stopped
// after the class before it): waits for it and leaves its result array all
// zero.
void drop_class(class_flight *f, mystuff_t *mystuff);

// launch_class and land_class at once; returns the number of factors found.
int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff);

// What read_found_rows returns when the found list overflowed.
#define FOUND_ROWS_ALL (-1)

// The read-back at the end of a class, after its work is done: copies the
// rows of d_RES that hold a factor into t_RES (at their own places) and
// clears them in d_RES, with the found list, so that the array is all zero
// for the next class. Returns the number of those rows, their indices in
// ascending order in rows; or FOUND_ROWS_ALL when more rows than the list
// holds found a factor: t_RES then holds the whole array, which is cleared.
int read_found_rows(mystuff_t *mystuff, unsigned int rows[RES_LIST_MAX]);
// The same for the result array d (read_found_rows reads mystuff->d_RES).
int read_found_rows_in(mystuff_t *mystuff, unsigned int *d, unsigned int rows[RES_LIST_MAX]);

#endif
