// Clock, microsecond timers and the millisecond sleep, plus the two
// diagnostics behind --timertest and --sleeptest.
#ifndef TOVRIK_TIMER_H
#define TOVRIK_TIMER_H

#include <stdint.h>

// A point in time, split from the operating system's monotonic counter.
struct clock_stamp {
  int32_t seconds;
  int32_t microseconds;  // 0 .. 999999
};

int read_clock(clock_stamp *stamp);
int timer_start(clock_stamp *timer);
uint64_t timer_elapsed(const clock_stamp *timer);
void my_usleep(uint32_t microseconds);
void timer_test(void);
void sleep_test(void);

// The arithmetic of the clock, apart from the counter itself: a tick count
// of a counter running at `frequency` ticks per second, and the difference
// of two stamps in microseconds.
void clock_split(int64_t ticks, int64_t frequency, clock_stamp *stamp);
uint64_t clock_difference(const clock_stamp *start, const clock_stamp *now);

// The whole milliseconds that my_usleep sleeps for a request.
uint32_t sleep_milliseconds(uint32_t microseconds);

#endif
