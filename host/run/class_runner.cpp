// The pipeline of one class. Each of the num_streams + cpu_streams host
// buffers is at every moment owned by one stream, waiting in the ready list,
// or free. The sieve fills a free buffer whenever there is one and the range
// is not exhausted; each round then hands waiting batches, the most recently
// filled first, to every stream found idle, whose previous buffer becomes
// free only then (its asynchronous copy is surely done). With nothing to do
// the host polls, or sleeps with a growing interval when allowed.
#include "host/run/class_runner.h"

#include <string.h>

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_args.h"
#include "host/common/timer.h"
#include "host/run/factor_report.h"
#include "host/run/progress.h"
#include "host/run/report.h"
#include "host/sieve/sieve.h"

#define SLEEP_START_US 1000
#define SLEEP_MAX_US 500000

int run_class(const kernel_info *kernel, unsigned int exp, int bit_min, uint64_t k_start,
              uint64_t k_max, mystuff_t *mystuff) {
  clock_stamp class_timer, wait_timer;
  timer_start(&class_timer);
  const int num_streams = mystuff->num_streams, cpu_streams = mystuff->cpu_streams;
  const int threads = mystuff->threads_per_grid;
  int stream_buffer[MAX_GPU_STREAMS], ready_list[MAX_CPU_STREAMS];
  uint64_t ready_k[MAX_CPU_STREAMS];
  for (int s = 0; s < num_streams; s++) stream_buffer[s] = s;
  for (int j = 0; j < cpu_streams; j++) {
    ready_list[j] = num_streams + j;
    ready_k[j] = 0;
  }
  int ready_count = 0, batch_count = 0;
  uint64_t k = k_start;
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
  cudaMemset(mystuff->d_RES, 0, (size_t)threads * RES_ROW_WORDS * sizeof(unsigned int));
  timer_start(&wait_timer);

  int stream_failed = 0;
  for (;;) {
    if (k <= k_max && ready_count < cpu_streams) {
      if (batch_count > num_streams) {
        wait_sum += timer_elapsed(&wait_timer);
        wait_count++;
      }
      int b = ready_list[ready_count];
      sieve_fill_batch(threads, mystuff->h_ktab[b], mystuff->sieve_primes);
      ready_k[ready_count] = k;
      ready_count++;
      batch_count++;
      k += ((uint64_t)mystuff->h_ktab[b][threads - 1] + 1) * CLASS_COUNT;
      timer_start(&wait_timer);
      sleep_us = SLEEP_START_US;
    } else if (k > k_max && ready_count == 0) {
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
      cudaMemcpyAsync(mystuff->d_ktab[s], mystuff->h_ktab[b],
                      (size_t)threads * sizeof(unsigned int), cudaMemcpyHostToDevice,
                      mystuff->stream[s]);
      kernel->kernel->launch(&args, mystuff->stream[s], mystuff->d_ktab[s], ready_k[ready_count]);
    }
    if (stream_failed) break;
  }

  if (cudaDeviceSynchronize() != cudaSuccess)
    report_line("per class final cudaThreadSynchronize failed!\n");
  cudaMemcpy(mystuff->t_RES, mystuff->d_RES, (size_t)threads * RES_ROW_WORDS * sizeof(unsigned int),
             cudaMemcpyDeviceToHost);
  class_progress progress;
  progress.class_number = k % CLASS_COUNT;
  progress.batch_count = batch_count;
  progress.class_time_us = timer_elapsed(&class_timer);
  progress.wait_sum_us = wait_sum;
  progress.wait_count = wait_count;
  report_progress(mystuff, &progress);
  return report_factors(mystuff, exp, kernel->limb_bits == 24);
}
