// The counter is the system's monotonic one (os_clock.h): nanoseconds on
// POSIX, the performance counter's ticks on Windows. The split into whole
// seconds and microseconds and the signed 32-bit difference of the seconds
// keep timers exact across any wrap of the seconds counter that two
// readings a few days apart can see.
#include "host/common/timer.h"

#include <stdio.h>

#include "platform/os_clock.h"

void clock_split(int64_t ticks, int64_t frequency, clock_stamp *stamp) {
  stamp->seconds = (int32_t)(ticks / frequency);
  stamp->microseconds = (int32_t)((double)(ticks % frequency) / ((double)frequency * 0.000001));
}

uint64_t clock_difference(const clock_stamp *start, const clock_stamp *now) {
  int32_t seconds = (int32_t)((uint32_t)now->seconds - (uint32_t)start->seconds);
  return (uint64_t)((int64_t)seconds * 1000000 - start->microseconds + now->microseconds);
}

int read_clock(clock_stamp *stamp) {
  clock_split(os_clock_ticks(), os_clock_ticks_per_second(), stamp);
  return 0;
}

int timer_start(clock_stamp *timer) { return read_clock(timer); }

uint64_t timer_elapsed(const clock_stamp *timer) {
  clock_stamp now;
  read_clock(&now);
  return clock_difference(timer, &now);
}

uint32_t sleep_milliseconds(uint32_t microseconds) { return microseconds / 1000; }

void my_usleep(uint32_t microseconds) {
  // Below a millisecond: the processor is only given up to another thread.
  os_sleep_milliseconds(sleep_milliseconds(microseconds));
}

void timer_test(void) {
  printf("checking timer functions\n");
  clock_stamp timer;
  timer_start(&timer);
  unsigned long long measurements = 0, previous = 0, zero_steps = 0, negative_steps = 0,
                     positive_steps = 0, smallest = 1000000, biggest = 0;
  for (;;) {
    measurements++;
    unsigned long long t = timer_elapsed(&timer);
    if (t == previous) {
      zero_steps++;
    } else if (t < previous) {
      negative_steps++;
    } else {
      positive_steps++;
      unsigned long long d = t - previous;
      if (d < smallest) smallest = d;
      if (d > biggest) biggest = d;
    }
    previous = t;
    if (t >= 10000000) break;
  }
  printf("  %llu time measurements within ten seconds\n", measurements);
  printf("  negative steps: %llu\n", negative_steps);
  printf("  zero steps:     %llu\n", zero_steps);
  printf("  positive steps: %llu\n", positive_steps);
  if (negative_steps > 0) printf("WARNING: %8llu negative timesteps\n", negative_steps);
  printf("  smallest (non-zero) time step: %lluusec\n", smallest);
  printf("  biggest time step:             %lluusec\n", biggest);
}

void sleep_test(void) {
  for (uint32_t s = 1000; s < 256000; s *= 2) {
    uint32_t n = 1000000 / s;
    unsigned long long t_min = ~0ULL, t_max = 0, sum = 0;
    for (uint32_t i = 0; i < n; i++) {
      clock_stamp timer;
      timer_start(&timer);
      my_usleep(s);
      unsigned long long d = timer_elapsed(&timer);
      if (d < t_min) t_min = d;
      if (d > t_max) t_max = d;
      sum += d;
    }
    printf("my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n", s, t_min, t_max,
           sum / n);
  }
}
