/*
 * Turns gmtime_r's null, for a year that overflows, into -1.
 */
#include "platform/os_time.h"

int os_utc_time(time_t t, struct tm *out) { return gmtime_r(&t, out) != NULL ? 0 : -1; }
