// The pipeline of one class. Each of the num_streams + cpu_streams host
// buffers is at every moment owned by one stream, waiting in the ready list,
// or free. The sieve fills a free buffer whenever there is one and the range
// is not exhausted; each round then hands waiting batches, the most recently
// filled first, to every stream found idle, whose previous buffer becomes
// free only then (its asynchronous copy is surely done). With nothing to do
// the host polls, or sleeps with a growing interval when allowed.
//
// The sieve stops at k_max: the class's last batch holds only the blocks of
// threads that reach it, and only they are copied and launched. The class
// ends with a read-back of the rows that hold factors, by the found list the
// kernels keep in the result array.
#include "host/run/class_runner.h"

#include <string.h>

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_args.h"
#include "host/common/timer.h"
#include "host/run/factor_report.h"
#include "host/run/k_range.h"
#include "host/run/progress.h"
#include "host/run/report.h"
#include "host/sieve/sieve.h"

#define SLEEP_START_US 1000
#define SLEEP_MAX_US 500000

// The class a normal run takes up next, tf's next class that can hold
// factors, begins in the sieve's helpers while this class's kernels run;
// the self-tests run one class each.
static void sieve_next_class_ahead(unsigned int exp, uint64_t k_start, uint64_t k_max,
                                   const mystuff_t *mystuff) {
  if (mystuff->mode != MODE_NORMAL) return;
  for (uint64_t next = k_start + 1; next % CLASS_COUNT != 0 && next <= k_max; next++) {
    if (class_can_hold_factors(exp, next)) {
      sieve_prepare_class(exp, next, mystuff->sieve_primes, (k_max - next) / CLASS_COUNT);
      return;
    }
  }
}

int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff) {
  if (mystuff->sieve_on_device == 1) {
    return run_class_on_device(kernel, exp, bit_min, k_start, k_max, mystuff);
  }
  clock_stamp class_timer, wait_timer;
  timer_start(&class_timer);
  const int num_streams = mystuff->num_streams, cpu_streams = mystuff->cpu_streams;
  const int threads = mystuff->threads_per_grid;
  int stream_buffer[MAX_GPU_STREAMS], ready_list[MAX_CPU_STREAMS];
  int ready_threads[MAX_CPU_STREAMS];
  uint64_t ready_k[MAX_CPU_STREAMS];
  for (int s = 0; s < num_streams; s++) stream_buffer[s] = s;
  for (int j = 0; j < cpu_streams; j++) {
    ready_list[j] = num_streams + j;
    ready_k[j] = 0;
    ready_threads[j] = 0;
  }
  int ready_count = 0, batch_count = 0;
  uint64_t k = k_start, candidates = 0;
  // Set once the sieve has read out every position up to k_max.
  bool range_done = k_start > k_max;
  uint32_t sleep_us = SLEEP_START_US;
  uint64_t wait_sum = 0;
  uint32_t wait_count = 0;

  class_launch_args args;
  args.exp = exp;
  args.bit_min = bit_min;
  args.exp_low_bits = exp_low_bits_for(exp, bit_min, &args.start_exponent);
  args.threads_per_grid = threads;
  args.d_RES = mystuff->d_RES;

  memset(mystuff->h_RES, 0, RES_ROW_WORDS * sizeof(unsigned int));
  timer_start(&wait_timer);

  int stream_failed = 0;
  for (;;) {
    if (!range_done && ready_count < cpu_streams) {
      if (batch_count > num_streams) {
        wait_sum += timer_elapsed(&wait_timer);
        wait_count++;
      }
      int b = ready_list[ready_count];
      // The offset of k_max's position from k: the batch ends with the block
      // of threads that holds it.
      uint64_t to_k_max = (k_max - k) / CLASS_COUNT;
      uint32_t last_offset = to_k_max < UINT32_MAX ? (uint32_t)to_k_max : UINT32_MAX;
      int filled =
          sieve_fill_batch(threads, mystuff->h_ktab[b], mystuff->sieve_primes, last_offset);
      if (filled > 0) {
        ready_k[ready_count] = k;
        ready_threads[ready_count] = filled;
        ready_count++;
        batch_count++;
        candidates += (uint64_t)filled;
      }
      if (filled == threads) {
        k += ((uint64_t)mystuff->h_ktab[b][threads - 1] + 1) * CLASS_COUNT;
        range_done = k > k_max;
      } else {
        range_done = true;
      }
      timer_start(&wait_timer);
      sleep_us = SLEEP_START_US;
    } else if (range_done && ready_count == 0) {
      break;
    } else if (mystuff->allowsleep == 1) {
      my_usleep(sleep_us);
      sleep_us = sleep_us * 3 / 2;
      if (sleep_us > SLEEP_MAX_US) sleep_us = SLEEP_MAX_US;
    }
    for (int s = 0; s < num_streams && ready_count > 0; s++) {
      cudaError_t state = cudaStreamQuery(mystuff->stream[s]);
      if (state == cudaErrorNotReady) continue;
      if (state != cudaSuccess) {
        // A stream in error never becomes idle: the class ends here and tf
        // reports the runtime's error.
        stream_failed = 1;
        break;
      }
      int b = ready_list[--ready_count];
      ready_list[ready_count] = stream_buffer[s];
      stream_buffer[s] = b;
      class_launch_args batch = args;
      batch.threads_per_grid = ready_threads[ready_count];
      cudaMemcpyAsync(mystuff->d_ktab[s], mystuff->h_ktab[b],
                      (size_t)batch.threads_per_grid * sizeof(unsigned int), cudaMemcpyHostToDevice,
                      mystuff->stream[s]);
      kernel->kernel->launch(&batch, mystuff->stream[s], mystuff->d_ktab[s], ready_k[ready_count]);
    }
    if (stream_failed) break;
  }
  if (!stream_failed) sieve_next_class_ahead(exp, k_start, k_max, mystuff);

  class_progress progress;
  progress.class_number = k_start % CLASS_COUNT;
  progress.candidates = candidates;
  progress.wait_sum_us = wait_sum;
  progress.wait_count = wait_count;
  progress.sieve_primes = mystuff->sieve_primes;
  return finish_class(kernel, exp, &class_timer, &progress, NULL, mystuff);
}

int finish_class(const kernel_info *kernel, unsigned int exp, clock_stamp *class_timer,
                 class_progress *progress, const unsigned long long *d_candidates,
                 mystuff_t *mystuff) {
  if (cudaDeviceSynchronize() != cudaSuccess)
    report_line("per class final cudaThreadSynchronize failed!\n");
  if (d_candidates != NULL) {
    unsigned long long tested = 0;
    cudaMemcpy(&tested, d_candidates, sizeof tested, cudaMemcpyDeviceToHost);
    progress->candidates = tested;
  }
  unsigned int rows[RES_LIST_MAX];
  int found = read_found_rows(mystuff, rows);
  progress->class_time_us = timer_elapsed(class_timer);
  report_progress(mystuff, progress);
  const int limb24 = kernel->limb_bits == 24;
  if (found == FOUND_ROWS_ALL) return report_factors(mystuff, exp, limb24);
  return report_factor_rows(mystuff, exp, limb24, rows, found);
}

int read_found_rows(mystuff_t *mystuff, unsigned int rows[RES_LIST_MAX]) {
  unsigned int *t = mystuff->t_RES, *d = mystuff->d_RES;
  const size_t row_bytes = RES_ROW_WORDS * sizeof(unsigned int);
  const size_t all_bytes = (size_t)mystuff->threads_per_grid * row_bytes;
  // Row 0 holds the found count: a class without factors ends with this copy.
  cudaMemcpy(t, d, row_bytes, cudaMemcpyDeviceToHost);
  const unsigned int found = t[RES_FOUND_COUNT_INDEX];
  if (found == 0) return 0;
  bool whole = found > RES_LIST_MAX;
  if (!whole) {
    // The list: the spare words of rows 1 .. found.
    cudaMemcpy(t + RES_ROW_WORDS, d + RES_ROW_WORDS, found * row_bytes, cudaMemcpyDeviceToHost);
    for (unsigned int i = 0; i < found; i++) {
      unsigned int row = t[RES_FOUND_ENTRY_INDEX(i)];
      // An entry beyond the array is none the kernels wrote; the whole
      // array is then the one sure account.
      if (row >= (unsigned int)mystuff->threads_per_grid) whole = true;
      // Ascending, as the factor report walks the rows.
      unsigned int j = i;
      for (; j > 0 && rows[j - 1] > row; j--) rows[j] = rows[j - 1];
      rows[j] = row;
    }
  }
  if (whole) {
    cudaMemcpy(t, d, all_bytes, cudaMemcpyDeviceToHost);
    cudaMemset(d, 0, all_bytes);
    return FOUND_ROWS_ALL;
  }
  // Rows 0 .. found are in t_RES already; they are cleared in one go, with
  // the list in their spare words, and every other listed row on its own.
  for (unsigned int i = 0; i < found; i++) {
    if (rows[i] > found) {
      cudaMemcpy(t + (size_t)rows[i] * RES_ROW_WORDS, d + (size_t)rows[i] * RES_ROW_WORDS,
                 row_bytes, cudaMemcpyDeviceToHost);
    }
  }
  cudaMemset(d, 0, (found + 1) * row_bytes);
  for (unsigned int i = 0; i < found; i++) {
    if (rows[i] > found) cudaMemset(d + (size_t)rows[i] * RES_ROW_WORDS, 0, row_bytes);
  }
  return (int)found;
}
