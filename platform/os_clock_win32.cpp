#include "platform/os_clock.h"

#include <windows.h>

int64_t os_clock_ticks(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (int64_t)now.QuadPart;
}

// Fixed at boot and never 0 on the systems this program runs on (XP and
// later), so it is read once.
int64_t os_clock_ticks_per_second(void) {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return (int64_t)1;
    return (int64_t)f.QuadPart;
  }();
  return frequency;
}

void os_sleep_milliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) {
    SwitchToThread();
    return;
  }
  Sleep((DWORD)milliseconds);
}
