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

// Runs the class of k_start up to k_max with the kernel, its candidates
// sieved on the host or, with SieveOnDevice, on the device; returns the
// number of factors found.
int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff);

// The class with the device sieve (class_runner_device.cpp).
int run_class_on_device(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
                        uint64_t k_max, mystuff_t *mystuff);

// The end of a class, once its launches are queued: waits for the device,
// reads back the rows that hold factors, prints the progress line (the
// class's time from class_timer; its candidates from the device's count at
// d_candidates when that is not NULL) and reports the factors; returns
// their number.
int finish_class(const kernel_info *kernel, unsigned int exp, clock_stamp *class_timer,
                 class_progress *progress, const unsigned long long *d_candidates,
                 mystuff_t *mystuff);

// What read_found_rows returns when the found list overflowed.
#define FOUND_ROWS_ALL (-1)

// The read-back at the end of a class, after the device is idle: copies the
// rows of d_RES that hold a factor into t_RES (at their own places) and
// clears them in d_RES, with the found list, so that the array is all zero
// for the next class. Returns the number of those rows, their indices in
// ascending order in rows; or FOUND_ROWS_ALL when more rows than the list
// holds found a factor: t_RES then holds the whole array, which is cleared.
int read_found_rows(mystuff_t *mystuff, unsigned int rows[RES_LIST_MAX]);

#endif
