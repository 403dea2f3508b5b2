// The system and the machine this process runs on: their names, the
// processors it may use, the memory, the processor's name and clock.
#ifndef TOVRIK_OS_SYSTEM_H
#define TOVRIK_OS_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

// Room for uname's fields on Linux: 64 characters and the NUL.
#define OS_SYSTEM_NAME_MAX 65

// The system's name and the machine's architecture as uname names them
// ("Linux" and "x86_64"; on Windows "Windows" and the processor
// architecture in uname's words, "x86_64" for AMD64), cut to the fields; a
// field the system does not tell is empty.
struct os_system_names {
  char system[OS_SYSTEM_NAME_MAX];
  char machine[OS_SYSTEM_NAME_MAX];
};

// 0, or -1 with errno set and both fields empty when the system would not
// tell.
int os_system_names_read(os_system_names *out);

// The processors this process may run on (an affinity mask, taskset or a
// container's limit count; on Windows every processor group's active
// ones), at least 1.
int os_processor_count(void);

// The machine's physical memory in bytes, 0 when the system does not tell.
uint64_t os_physical_memory(void);

// The processor's name as it or the system gives it (the CPUID brand
// string where there is one, else on Linux /proc/cpuinfo's "model name"),
// padding blanks and all, cut to `size`: 1, or 0 with name empty when
// nothing names it.
int os_processor_name(char *name, size_t size);

// The processor's highest clock in kHz: its rated top clock where the
// system tells it (cpufreq on Linux, the power information on Windows),
// else the clock the system last saw ("cpu MHz" of /proc/cpuinfo; the
// registry's "~MHz" on Windows); 0 when nothing tells it, as an unknown
// clock is better reported as none than as an invented one.
int os_processor_clock_khz(void);

#endif
