// The calendar time of a moment: a time_t broken down into UTC or into the
// machine's local time, thread-safe (the C library's gmtime and localtime
// share one buffer).
#ifndef TOVRIK_OS_TIME_H
#define TOVRIK_OS_TIME_H

#include <time.h>

// Fills *out with t in UTC; 0 on success, -1 when t cannot be converted.
int os_utc_time(time_t t, struct tm *out);

// Fills *out with t in the machine's time zone; 0 on success, -1 when t
// cannot be converted.
int os_local_time(time_t t, struct tm *out);

#endif
