// The Win32 sides of the clock, the system and the console's output set-up,
// and the processor's CPUID, run under Windows or Wine: the counter
// advances by a sleep, the system's names in uname's words, the processors,
// the memory, the processor's name and clock, XCR0, and standard output
// written byte for byte (no "\r" before a "\n"). It prints one line per
// check and exits 1 on any failure. Built and run from the tree's root:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I. -static
//     tests/windows/os_system_check.cpp platform/os_clock_win32.cpp
//     platform/os_system_win32.cpp platform/os_console_win32.cpp
//     platform/os_cpu.cpp -o os_system_check.exe
//   WINEDEBUG=-all wine os_system_check.exe > out.txt; od -c out.txt | grep -c '\\r'
// (the count of lines of od with a "\r" is 0).
#include <stdio.h>
#include <string.h>

#include "platform/os_clock.h"
#include "platform/os_console.h"
#include "platform/os_cpu.h"
#include "platform/os_system.h"
#include "tests/windows/check.h"

static int64_t slept_ms(uint32_t ms) {
  const int64_t start = os_clock_ticks();
  os_sleep_milliseconds(ms);
  return (os_clock_ticks() - start) * 1000 / os_clock_ticks_per_second();
}

int main() {
  os_output_setup();
  CHECK(os_clock_ticks_per_second() >= 1000);
  const int64_t a = slept_ms(200), b = slept_ms(0);
  printf("a sleep of 200 ms took %lld ms, one of 0 ms %lld ms\n", (long long)a, (long long)b);
  CHECK(a >= 200 && a < 5000);
  CHECK(b >= 0 && b < 1000);

  os_system_names names;
  CHECK(os_system_names_read(&names) == 0);
  printf("system \"%s\", machine \"%s\"\n", names.system, names.machine);
  CHECK(strcmp(names.system, "Windows") == 0);
#if defined(__x86_64__) || defined(_M_X64)
  CHECK(strcmp(names.machine, "x86_64") == 0);
#endif
  printf("%d processors, %llu bytes of memory\n", os_processor_count(),
         (unsigned long long)os_physical_memory());
  CHECK(os_processor_count() >= 1);
  CHECK(os_physical_memory() > 0);
  char name[256], brand[49];
  CHECK(os_processor_name(name, sizeof name) == 1 && name[0] != '\0');
  CHECK(os_cpu_brand(brand) == 1 && strcmp(name, brand) == 0);
  // The name cut to the room there is.
  char short_name[4];
  CHECK(os_processor_name(short_name, sizeof short_name) == 1 && strlen(short_name) == 3);
  printf("processor \"%s\" at %d kHz\n", name, os_processor_clock_khz());
  CHECK(os_processor_clock_khz() >= 0 && os_processor_clock_khz() < 100000000);

  os_cpuid_registers r;
  CHECK(os_cpuid(0, 0, &r) == 1 && r.eax >= 1);
  // x87 state (bit 0) is always set in XCR0.
  if (os_cpuid(1, 0, &r) && (r.ecx & (1u << 27))) CHECK((os_xgetbv(0) & 1) == 1);

  // Every line of this output is checked byte for byte by the caller; the
  // standard error stream is binary too.
  fprintf(stderr, "standard error\n");
  printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
