// The stop requests on the Win32 side of the console, through the program's
// own handler (host/common/stop_signal.cpp): a first Ctrl-C asks, a second
// one ends the process at once with exit code 130, and a sleep goes on
// through the first. Under Wine a SIGINT to the process is its Ctrl-C;
// os_console_check.sh sends the two and compares the output and the exit
// code. Built from the tree's root:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I. -static
//     tests/windows/os_console_check.cpp host/common/stop_signal.cpp
//     platform/os_clock_win32.cpp platform/os_console_win32.cpp
//     -o os_console_check.exe
#include <stdio.h>

#include "host/common/stop_signal.h"
#include "platform/os_clock.h"
#include "platform/os_console.h"

int main() {
  os_output_setup();
  stop_signals_install();
  printf("ready\n");
  // Up to a minute for each request: whoever sends them waits for the line
  // before.
  for (int i = 0; i < 600 && stop_requested() == 0; i++) os_sleep_milliseconds(100);
  if (stop_requested() == 0) {
    printf("no request came\n");
    return 1;
  }
  const int64_t start = os_clock_ticks();
  os_sleep_milliseconds(100);
  const int64_t slept_ms = (os_clock_ticks() - start) * 1000 / os_clock_ticks_per_second();
  printf("asked %d, exit code %d, slept on: %s\n", stop_requested(), stop_exit_code(),
         slept_ms >= 100 ? "yes" : "no");
  for (int i = 0; i < 600; i++) os_sleep_milliseconds(100);
  printf("no second request came\n");
  return 1;
}
