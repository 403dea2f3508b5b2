#include "platform/os_time.h"

// The C runtime's reentrant form: the result first, an errno_t back (0 is
// success).
int os_utc_time(time_t t, struct tm *out) { return gmtime_s(out, &t) == 0 ? 0 : -1; }
