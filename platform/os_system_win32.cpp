#include "platform/os_system.h"

#include <windows.h>

#include <stdio.h>

#include <vector>

#include "platform/os_cpu.h"

namespace {

// The processor architectures in the words uname uses for them.
const char *uname_machine(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "i686";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_ARM: return "armv7l";
    case PROCESSOR_ARCHITECTURE_IA64: return "ia64";
  }
  return "";
}

int bits_set(ULONG_PTR mask) {
  int n = 0;
  for (; mask != 0; mask &= mask - 1) n++;
  return n;
}

}  // namespace

int os_system_names_read(os_system_names *out) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  snprintf(out->system, sizeof out->system, "%s", "Windows");
  snprintf(out->machine, sizeof out->machine, "%s", uname_machine(info.wProcessorArchitecture));
  return 0;
}

int os_processor_count(void) {
  // A mask the process was given (start /affinity, a job) limits it to
  // those; without one it may run on every active processor of every group
  // (the mask tells only of its own group of at most 64).
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != system_mask && bits_set(process_mask) > 0) {
    return bits_set(process_mask);
  }
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? (int)n : 1;
}

uint64_t os_physical_memory(void) {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return (uint64_t)status.ullTotalPhys;
}

int os_processor_name(char *name, size_t size) {
  if (size == 0) return 0;
  char brand[49];
  if (os_cpu_brand(brand)) {
    snprintf(name, size, "%s", brand);
    return 1;
  }
  name[0] = '\0';
  return 0;
}

namespace {

// One processor's entry of CallNtPowerInformation(ProcessorInformation), as
// ntpoapi.h documents it.
struct processor_power_information {
  ULONG number;
  ULONG max_mhz;
  ULONG current_mhz;
  ULONG mhz_limit;
  ULONG max_idle_state;
  ULONG current_idle_state;
};

typedef LONG(WINAPI *call_nt_power_information_fn)(int level, PVOID input, ULONG input_length,
                                                   PVOID output, ULONG output_length);

// POWER_INFORMATION_LEVEL's ProcessorInformation.
const int processor_information_level = 11;

// The rated top clock of processor 0 in MHz, 0 when the system does not
// tell it. powrprof.dll is loaded here, not linked, so that the program
// needs no import library beyond the system's own ones.
ULONG power_information_max_mhz(void) {
  HMODULE powrprof = LoadLibraryA("powrprof.dll");
  if (powrprof == NULL) return 0;
  call_nt_power_information_fn call = (call_nt_power_information_fn)(void (*)(void))GetProcAddress(
      powrprof, "CallNtPowerInformation");
  ULONG mhz = 0;
  if (call != NULL) {
    // One entry per processor of the system.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (count < info.dwNumberOfProcessors) count = info.dwNumberOfProcessors;
    std::vector<processor_power_information> entries(count > 0 ? count : 1);
    ULONG bytes = (ULONG)(entries.size() * sizeof entries[0]);
    if (call(processor_information_level, NULL, 0, entries.data(), bytes) == 0) {
      mhz = entries[0].max_mhz;
    }
  }
  FreeLibrary(powrprof);
  return mhz;
}

// The clock Windows measured at its start, in MHz; 0 when it is not there.
DWORD registry_mhz(void) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD mhz = 0, type = 0, bytes = sizeof mhz;
  if (RegQueryValueExA(key, "~MHz", NULL, &type, (LPBYTE)&mhz, &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    mhz = 0;
  }
  RegCloseKey(key);
  return mhz;
}

}  // namespace

int os_processor_clock_khz(void) {
  ULONG mhz = power_information_max_mhz();
  if (mhz == 0) mhz = registry_mhz();
  if (mhz == 0 || mhz >= 2000000) return 0;
  return (int)(mhz * 1000);
}
