// The cases of os_fibers_pages_cases.h as a program of their own, for the
// Windows side of the platform layer under Wine (os_fibers_pages_wine.sh):
// prints each case as it holds or fails, and exits 1 if one fails.
#include "tests/os_fibers_pages_cases.h"

#include <stdio.h>

int main(void) {
  int failed = 0;
  for (const os_cases::named_case &c : os_cases::all_cases) {
    const char *why = c.run();
    if (why == nullptr) {
      printf("ok %s\n", c.name);
    } else {
      printf("FAIL %s: %s\n", c.name, why);
      failed = 1;
    }
  }
  return failed;
}
