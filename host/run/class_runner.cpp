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
//
// A class is launched, and ends later: it owns one of two result arrays and
// an event per stream it used, so that the next class's work may already
// be queued when it ends. Buffers keep their owners from class to class.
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

// The read-back and the clearing go through the landing stream: the
// runtime's blocking copies would wait for the next class's kernels too.
static void copy_back(void *dst, const void *src, size_t bytes, cudaStream_t stream) {
  cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, stream);
  cudaStreamSynchronize(stream);
}

#define SLEEP_START_US 1000
#define SLEEP_MAX_US 500000

// The class a normal run takes up next, tf's next class that can hold
// factors, begins in the sieve's helpers while this class's kernels run;
// the self-tests run one class each.
static void sieve_next_class_ahead(unsigned int exp, uint64_t k_start, uint64_t k_max,
                                   const class_run *run) {
  if (!run->sink->policy->overlapped) return;
  for (uint64_t next = k_start + 1; next % CLASS_COUNT != 0 && next <= k_max; next++) {
    if (class_can_hold_factors(exp, next)) {
      sieve_prepare_class(exp, next, run->depth->primes, (k_max - next) / CLASS_COUNT);
      return;
    }
  }
}

// The class's batches from the host sieve, each launched on a stream found
// idle. Which buffer each stream owns outlives the class: a stream may
// still copy from its buffer while the next class is sieved.
static void launch_host_sieved(const kernel_info *kernel, unsigned int exp, int bit_min,
                               uint64_t k_start, uint64_t k_max, const class_run *run,
                               class_flight *f) {
  clock_stamp wait_timer;
  class_pipeline *p = run->pipeline;
  const int sieve_primes = run->depth->primes;
  const int num_streams = p->num_streams, cpu_streams = p->cpu_streams;
  const int threads = p->threads_per_grid;
  int *stream_buffer = p->stream_buffer, *ready_list = p->free_buffers;
  int ready_threads[MAX_CPU_STREAMS];
  uint64_t ready_k[MAX_CPU_STREAMS];
  if (!p->buffers_assigned) {
    for (int s = 0; s < num_streams; s++) stream_buffer[s] = s;
    for (int j = 0; j < cpu_streams; j++) ready_list[j] = num_streams + j;
    p->buffers_assigned = 1;
  }
  for (int j = 0; j < cpu_streams; j++) {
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
  args.d_RES = f->d_results;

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
      int filled = sieve_fill_batch(threads, p->h_ktab[b], sieve_primes, last_offset);
      if (filled > 0) {
        ready_k[ready_count] = k;
        ready_threads[ready_count] = filled;
        ready_count++;
        batch_count++;
        candidates += (uint64_t)filled;
      }
      if (filled == threads) {
        k += ((uint64_t)p->h_ktab[b][threads - 1] + 1) * CLASS_COUNT;
        range_done = k > k_max;
      } else {
        range_done = true;
      }
      timer_start(&wait_timer);
      sleep_us = SLEEP_START_US;
    } else if (range_done && ready_count == 0) {
      break;
    } else if (p->allow_sleep == 1) {
      my_usleep(sleep_us);
      sleep_us = sleep_us * 3 / 2;
      if (sleep_us > SLEEP_MAX_US) sleep_us = SLEEP_MAX_US;
    }
    for (int s = 0; s < num_streams && ready_count > 0; s++) {
      cudaError_t state = cudaStreamQuery(p->stream[s]);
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
      cudaMemcpyAsync(p->d_ktab[s], p->h_ktab[b],
                      (size_t)batch.threads_per_grid * sizeof(unsigned int), cudaMemcpyHostToDevice,
                      p->stream[s]);
      kernel->kernel->launch(&batch, p->stream[s], p->d_ktab[s], ready_k[ready_count]);
      f->streams |= 1u << s;
    }
    if (stream_failed) break;
  }
  if (!stream_failed) sieve_next_class_ahead(exp, k_start, k_max, run);
  f->progress.candidates = candidates;
  f->progress.wait_sum_us = wait_sum;
  f->progress.wait_count = wait_count;
  f->progress.sieve_primes = sieve_primes;
}

// The class's own events: one per stream it queued work on, recorded after
// its last launch there, so that its end waits for nothing of a later class.
// A class without any work (its first k past k_max) still ends with one
// wait, on the first stream.
static void mark_class_end(class_flight *f, class_pipeline *p) {
  if (f->streams == 0) f->streams = 1;
  for (int s = 0; s < p->num_streams; s++) {
    if ((f->streams >> s & 1u) == 0) continue;
    cudaEvent_t *done = &p->class_done[f->slot][s];
    if (*done == NULL) cudaEventCreateWithFlags(done, cudaEventDisableTiming);
    cudaEventRecord(*done, p->stream[s]);
  }
}

void launch_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
                  uint64_t k_max, const class_run *run, class_flight *f) {
  class_pipeline *p = run->pipeline;
  memset(f, 0, sizeof *f);
  timer_start(&f->launched);
  f->kernel = kernel;
  f->exp = exp;
  f->k_start = k_start;
  // Consecutive classes take the result arrays in turn.
  const int slots = p->flight_slots > 1 ? p->flight_slots : 1;
  f->slot = p->next_slot % slots;
  p->next_slot = (f->slot + 1) % slots;
  f->d_results = p->d_results[f->slot];
  f->progress.class_number = k_start % CLASS_COUNT;
  if (p->sieve_on_device == 1) {
    launch_device_sieved(kernel, exp, bit_min, k_start, k_max, p, f);
  } else {
    launch_host_sieved(kernel, exp, bit_min, k_start, k_max, run, f);
  }
  mark_class_end(f, p);
}

// Waits for the class's own work; false when the device reports an error.
static bool wait_class(const class_flight *f, const class_pipeline *p) {
  bool ok = true;
  for (int s = 0; s < p->num_streams; s++) {
    if ((f->streams >> s & 1u) == 0) continue;
    if (cudaEventSynchronize(p->class_done[f->slot][s]) != cudaSuccess) ok = false;
  }
  return ok;
}

static void report_device_first_strikes(const class_flight *f, class_pipeline *p) {
  const int sieve_primes = f->progress.sieve_primes;
  unsigned int *scratch = p->sieve.h_tables;
  if (scratch == NULL || sieve_device_first_strikes(f->exp, f->k_start, sieve_primes, scratch)) {
    report_line("ERROR: the device's first strikes of class %d failed their check\n",
                (int)(f->k_start % CLASS_COUNT));
  }
}

int land_class(class_flight *f, const class_run *run) {
  class_pipeline *p = run->pipeline;
  range_state *range = run->range;
  if (!wait_class(f, p)) report_line("per class final cudaThreadSynchronize failed!\n");
  if (f->d_candidates != NULL) {
    unsigned long long candidates = 0, failed = 0;
    // Both counts in one wait of the landing stream.
    cudaMemcpyAsync(&candidates, f->d_candidates, sizeof candidates, cudaMemcpyDeviceToHost,
                    p->land_stream);
    copy_back(&failed, f->d_failed, sizeof failed, p->land_stream);
    f->progress.candidates = candidates;
    // A first strike whose check failed on the device: the host's own
    // computation says which, as it does for the host sieve.
    if (failed != 0) report_device_first_strikes(f, p);
  }
  memset(range->first_factors, 0, sizeof range->first_factors);
  unsigned int rows[RES_LIST_MAX];
  int found = read_found_rows_in(p, f->d_results, rows);
  // While classes overlap, a class's time is the time since the one before
  // it ended: the times add up to the run's.
  uint64_t since_launch = timer_elapsed(&f->launched);
  uint64_t since_landing = timer_elapsed(&p->last_landing);
  f->progress.class_time_us = since_landing < since_launch ? since_landing : since_launch;
  timer_start(&p->last_landing);
  report_progress_line(run->sink, range->classes_done, &f->progress);
  tune_sieve_depth(run->depth, run->sink->policy, &f->progress);
  const int limb24 = f->kernel->limb_bits == 24;
  if (found == FOUND_ROWS_ALL) {
    return report_factors(run->sink, range, p->h_results, p->threads_per_grid, f->exp, limb24);
  }
  return report_factor_rows(run->sink, range, p->h_results, f->exp, limb24, rows, found);
}

void drop_class(class_flight *f, class_pipeline *p) {
  wait_class(f, p);
  unsigned int rows[RES_LIST_MAX];
  read_found_rows_in(p, f->d_results, rows);
}

int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, const class_run *run) {
  class_flight f;
  launch_class(kernel, exp, bit_min, k_start, k_max, run, &f);
  return land_class(&f, run);
}

int read_found_rows(class_pipeline *p, unsigned int rows[RES_LIST_MAX]) {
  return read_found_rows_in(p, p->d_results[0], rows);
}

int read_found_rows_in(class_pipeline *p, unsigned int *d, unsigned int rows[RES_LIST_MAX]) {
  unsigned int *t = p->h_results;
  cudaStream_t land = p->land_stream;
  const size_t row_bytes = RES_ROW_WORDS * sizeof(unsigned int);
  const size_t all_bytes = (size_t)p->threads_per_grid * row_bytes;
  // Row 0 holds the found count: a class without factors ends with this copy.
  copy_back(t, d, row_bytes, land);
  const unsigned int found = t[RES_FOUND_COUNT_INDEX];
  if (found == 0) return 0;
  bool whole = found > RES_LIST_MAX;
  if (!whole) {
    // The list: the spare words of rows 1 .. found.
    copy_back(t + RES_ROW_WORDS, d + RES_ROW_WORDS, found * row_bytes, land);
    for (unsigned int i = 0; i < found; i++) {
      unsigned int row = t[RES_FOUND_ENTRY_INDEX(i)];
      // An entry beyond the array is none the kernels wrote; the whole
      // array is then the one sure account.
      if (row >= (unsigned int)p->threads_per_grid) whole = true;
      // Ascending, as the factor report walks the rows.
      unsigned int j = i;
      for (; j > 0 && rows[j - 1] > row; j--) rows[j] = rows[j - 1];
      rows[j] = row;
    }
  }
  if (whole) {
    copy_back(t, d, all_bytes, land);
    cudaMemsetAsync(d, 0, all_bytes, land);
    cudaStreamSynchronize(land);
    return FOUND_ROWS_ALL;
  }
  // Rows 0 .. found are in h_results already; they are cleared in one go, with
  // the list in their spare words, and every other listed row on its own.
  for (unsigned int i = 0; i < found; i++) {
    if (rows[i] > found) {
      copy_back(t + (size_t)rows[i] * RES_ROW_WORDS, d + (size_t)rows[i] * RES_ROW_WORDS, row_bytes,
                land);
    }
  }
  cudaMemsetAsync(d, 0, (found + 1) * row_bytes, land);
  for (unsigned int i = 0; i < found; i++) {
    if (rows[i] > found) cudaMemsetAsync(d + (size_t)rows[i] * RES_ROW_WORDS, 0, row_bytes, land);
  }
  // The array is all zero before any later launch may write it.
  cudaStreamSynchronize(land);
  return (int)found;
}
