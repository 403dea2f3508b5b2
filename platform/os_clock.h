// The system's monotonic counter and the sleep of a thread.
#ifndef TOVRIK_OS_CLOCK_H
#define TOVRIK_OS_CLOCK_H

#include <stdint.h>

// The monotonic counter now, in ticks from an arbitrary start: it never goes
// back, whatever is done to the wall clock.
int64_t os_clock_ticks(void);

// The counter's ticks per second, the same for the whole run (10^9 on
// POSIX, the performance counter's frequency on Windows).
int64_t os_clock_ticks_per_second(void);

// Sleeps this thread for at least `milliseconds` (a signal handled meanwhile
// does not cut it short); 0 gives the processor up to another thread that
// is ready to run, if there is one, and returns.
void os_sleep_milliseconds(uint32_t milliseconds);

#endif
