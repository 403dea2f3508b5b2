#include "platform/os_clock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

int64_t os_clock_ticks(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int64_t os_clock_ticks_per_second(void) { return 1000000000; }

void os_sleep_milliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  struct timespec request = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
  // A handled signal ends nanosleep early with the time still to sleep.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}
