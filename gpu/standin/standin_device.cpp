// The device the stand-in reports: its shape, read from the environment
// (by default this processor's), and the calls that report it.
#include "gpu/standin/standin_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/os_system.h"

namespace standin {
namespace {

// The operations of TOVRIK_STANDIN_FAIL, in the order of fault_op.
const char *const fault_names[FAULT_OPS] = {"setdevice", "streamcreate", "hostalloc", "malloc",
                                            "launch",    "synchronize",  "query",     "dropcopy"};

int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  if (v == NULL || *v == '\0') return fallback;
  char *end;
  long x = strtol(v, &end, 10);
  return *end == '\0' ? (int)x : fallback;
}

bool env_given(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0';
}

// The processor's name without the blanks around it and with runs of
// blanks squeezed to one (processors pad their names); 0 when nothing names
// it.
int processor_name(char *name, size_t size) {
  char given[256];
  if (!os_processor_name(given, sizeof given)) return 0;
  size_t n = 0;
  for (const char *p = given; *p != '\0' && n + 1 < size; p++) {
    bool blank = *p == ' ' || *p == '\t';
    if (blank && (n == 0 || name[n - 1] == ' ')) continue;
    name[n++] = blank ? ' ' : *p;
  }
  while (n > 0 && name[n - 1] == ' ') n--;
  name[n] = '\0';
  return n > 0;
}

}  // namespace

device_config read_config(void) {
  device_config c;
  // The cores this process may run on (taskset, container limits), not
  // merely those the machine has.
  long cores = os_processor_count();
  // One core is left to the host thread's sieve; at least two workers, so
  // that launches of two streams can always run side by side.
  int default_workers = cores > 3 ? (int)cores - 1 : 2;
  c.devices = env_int("TOVRIK_STANDIN_DEVICES", 1);
  c.workers = env_int("TOVRIK_STANDIN_WORKERS", default_workers);
  if (c.workers < 1) c.workers = 1;
  // By default the stand-in reports what runs the kernels: this processor,
  // with each worker thread a multiprocessor of one core, as it runs a
  // block's threads one after the other. Given a multiprocessor count or a
  // compute capability, it plays a GPU of that shape instead, whose shader
  // cores follow the compute capability, as a real device's do.
  if (env_given("TOVRIK_STANDIN_MULTIPROCESSORS") || env_given("TOVRIK_STANDIN_CC")) {
    snprintf(c.name, sizeof c.name, "CPU stand-in");
    c.cores_per_multiprocessor = 0;
  } else {
    if (!processor_name(c.name, sizeof c.name)) snprintf(c.name, sizeof c.name, "CPU");
    c.cores_per_multiprocessor = 1;
  }
  c.multiprocessors = env_int("TOVRIK_STANDIN_MULTIPROCESSORS", c.workers);
  c.major = 2;
  c.minor = 0;
  const char *cc = getenv("TOVRIK_STANDIN_CC");
  if (cc != NULL && sscanf(cc, "%d.%d", &c.major, &c.minor) != 2) {
    c.major = 2;
    c.minor = 0;
  }
  c.max_threads_per_block = env_int("TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK", 1024);
  c.clock_khz = env_int("TOVRIK_STANDIN_CLOCK_KHZ", -1);
  if (c.clock_khz < 0) c.clock_khz = os_processor_clock_khz();
  c.driver_version = env_int("TOVRIK_STANDIN_DRIVER_VERSION", 4000);
  c.runtime_version = env_int("TOVRIK_STANDIN_RUNTIME_VERSION", 4000);
  for (int i = 0; i < FAULT_OPS; i++) c.fail_from[i] = c.fail_to[i] = 0;
  // "op:n[-m][,op:n[-m]...]": the n-th call (counted from 1) of op fails, or
  // calls n to m.
  const char *faults = getenv("TOVRIK_STANDIN_FAIL");
  while (faults != NULL && *faults != '\0') {
    for (int i = 0; i < FAULT_OPS; i++) {
      size_t len = strlen(fault_names[i]);
      if (strncmp(faults, fault_names[i], len) == 0 && faults[len] == ':') {
        char *end;
        c.fail_from[i] = c.fail_to[i] = strtol(faults + len + 1, &end, 10);
        if (*end == '-') c.fail_to[i] = strtol(end + 1, NULL, 10);
      }
    }
    faults = strchr(faults, ',');
    if (faults != NULL) faults++;
  }
  return c;
}

}  // namespace standin

using namespace standin;

cudaError_t cudaGetDeviceCount(int *count) {
  *count = state().config.devices;
  return *count > 0 ? cudaSuccess : record(cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device) {
  runtime_state &s = state();
  if (injected_fault(FAULT_SET_DEVICE)) return record(cudaErrorInvalidDevice);
  if (s.config.devices <= 0) return record(cudaErrorNoDevice);
  if (device < 0 || device >= s.config.devices) return record(cudaErrorInvalidDevice);
  s.current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
  *device = state().current_device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
  const device_config &c = state().config;
  if (device < 0 || device >= c.devices) return record(cudaErrorInvalidDevice);
  memset(prop, 0, sizeof *prop);
  snprintf(prop->name, sizeof prop->name, "%s", c.name);
  prop->major = c.major;
  prop->minor = c.minor;
  prop->maxThreadsPerBlock = c.max_threads_per_block;
  prop->multiProcessorCount = c.multiprocessors;
  prop->clockRate = c.clock_khz;
  prop->totalGlobalMem = (size_t)os_physical_memory();
  prop->sharedMemPerBlock = SHARED_BYTES_PER_BLOCK;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
  cudaDeviceProp prop;
  cudaError_t e = cudaGetDeviceProperties(&prop, device);
  if (e != cudaSuccess) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = (int)prop.sharedMemPerBlock;
      return cudaSuccess;
    case cudaDevAttrClockRate: *value = prop.clockRate; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; return cudaSuccess;
  }
  return record(cudaErrorInvalidValue);
}

cudaError_t cudaDriverGetVersion(int *version) {
  *version = state().config.driver_version;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int *version) {
  *version = state().config.runtime_version;
  return cudaSuccess;
}

int standin_worker_count(void) { return state().config.workers; }

int standin_cores_per_multiprocessor(void) { return state().config.cores_per_multiprocessor; }
