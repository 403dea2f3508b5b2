// The calendar time of a moment: a time_t broken down into UTC, thread-safe
// (the C library's gmtime shares one buffer among all callers).
#ifndef TOVRIK_OS_TIME_H
#define TOVRIK_OS_TIME_H

#include <time.h>

// Fills *out with t in UTC; 0 on success, -1 when t cannot be converted.
int os_utc_time(time_t t, struct tm *out);

#endif
