/*
 * Reads facts about the machine from uname, sysconf, the scheduler and Linux's /proc and /sys
 * files. The processor's name and clock each try a preferred source first, then share one parser
 * of /proc/cpuinfo. No state is kept here between calls.
 */
#include "platform/os_system.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/os_cpu.h"

int os_system_names_read(os_system_names *out) {
  out->system[0] = out->machine[0] = '\0';
  struct utsname names;
  if (uname(&names) < 0) return -1;
  snprintf(out->system, sizeof out->system, "%s", names.sysname);
  snprintf(out->machine, sizeof out->machine, "%s", names.machine);
  return 0;
}

int os_processor_count(void) {
#if defined(__linux__)
  cpu_set_t set;
  // Fails where the kernel's mask is larger than cpu_set_t (1024 processors); the online count
  // below then serves.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

uint64_t os_physical_memory(void) {
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // Widened before multiplying: with a 32-bit long, 2097152 pages of 4096 bytes (8 GiB) would
  // overflow.
  return (uint64_t)pages * (uint64_t)page_size;
}

namespace {

// The value of the first /proc/cpuinfo line "<key> : value", after the
// colon up to the end of the line; 0 when there is none.
int cpuinfo_value(const char *key, char *value, size_t size) {
  FILE *f = fopen("/proc/cpuinfo", "r");
  if (f == NULL) return 0;
  char line[512];
  size_t key_length = strlen(key);
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    const char *colon = strchr(line, ':');
    if (colon == NULL || strncmp(line, key, key_length) != 0) continue;
    const char *p = line + key_length;
    while (p < colon && (*p == ' ' || *p == '\t')) p++;
    if (p != colon) continue;  // a longer key that starts with this one
    size_t n = strcspn(colon + 1, "\n");
    // The blank after the colon stays in the value; atof skips it, and the name keeps it.
    snprintf(value, size, "%.*s", (int)n, colon + 1);
    found = 1;
  }
  fclose(f);
  return found;
}

}  // namespace

int os_processor_name(char *name, size_t size) {
  if (size == 0) return 0;
  char brand[49];
  if (os_cpu_brand(brand)) {
    snprintf(name, size, "%s", brand);
    return 1;
  }
  // A value of blanks alone has strspn equal to strlen and counts as no name.
  if (cpuinfo_value("model name", name, size) && strspn(name, " \t") < strlen(name)) return 1;
  name[0] = '\0';
  return 0;
}

int os_processor_clock_khz(void) {
  // Virtual machines often have no cpufreq.
  FILE *f = fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r");
  long khz = 0;
  if (f != NULL) {
    if (fscanf(f, "%ld", &khz) != 1) khz = 0;
    fclose(f);
  }
  if (khz > 0 && khz <= 0x7FFFFFFF) return (int)khz;
  char mhz[64];
  if (cpuinfo_value("cpu MHz", mhz, sizeof mhz)) {
    double v = atof(mhz);
    // Below 2e6 MHz the product stays under 2e9 and fits an int; 2400.5 gives 2400500.
    if (v > 0 && v < 2e6) return (int)(v * 1000);
  }
  return 0;
}
