// The CUDA runtime's names on the OpenCL host API: the operations tovrik's
// host code uses, with the CUDA runtime's types, error codes and ordering,
// carried out on any OpenCL 1.2 device. The kernels are the program's
// OpenCL C text, built at run time for the device and launched by name
// (opencl_launch). README.md beside it lists every operation and every
// difference from the real runtime.
//
// Host code never sees an OpenCL type: streams, events and device pointers
// are handles of our own.
#ifndef TOVRIK_CUDA_ON_OPENCL_H
#define TOVRIK_CUDA_ON_OPENCL_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

// The error codes this runtime returns, with the CUDA runtime's values.
// Every int is a valid value, as codes come back from the runtime unchecked.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorDevicesUnavailable = 46,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorDeviceUninitialized = 201,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorIllegalInstruction = 715,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrClockRate = 13,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
};

#define cudaHostAllocDefault 0x00

// The stream and event handles under the CUDA runtime's names, so that host
// headers can declare them without including a runtime. Events keep no
// time, so the two flags behave alike.
struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;
struct CUevent_st;
typedef struct CUevent_st *cudaEvent_t;
#define cudaEventDefault 0x00
#define cudaEventDisableTiming 0x02

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

struct cudaDeviceProp {
  char name[256];
  int major;  // the device's OpenCL C version: 1.2 is major 1, minor 2
  int minor;
  int maxThreadsPerBlock;
  int multiProcessorCount;
  int clockRate;  // kHz
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
};

// Device and versions. Devices are every device of every platform,
// numbered from 0 in the platforms' order.
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int *device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device);
cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device);
cudaError_t cudaDriverGetVersion(int *version);
cudaError_t cudaRuntimeGetVersion(int *version);

// Errors.
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
const char *cudaGetErrorString(cudaError_t error);

// Streams and synchronisation; the null stream 0 is CUDA's legacy default
// stream.
cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaThreadSynchronize(void);

// Events.
cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);

// Memory. A device pointer is an address of a reserved range that nothing
// maps: host code may offset it and hand it back, never dereference it.
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaMalloc(void **ptr, size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaMemset(void *ptr, int value, size_t count);
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream = 0);

// What the start-up report shows of a device.
struct opencl_device_info {
  char platform_name[256];
  char device_name[256];
  char vendor[256];
  char device_version[256];
  char c_version[256];  // the OpenCL C version, e.g. "OpenCL C 1.2"
  char driver_version[256];
  int compute_units;
  int clock_mhz;
  unsigned long long global_mem_bytes;
  unsigned long long local_mem_bytes;
  size_t max_work_group_size;
  int correctly_rounded_divide;  // 1: float division and sqrt can be built correctly rounded
};

// The facts of device `device` (0 ..); cudaErrorInvalidDevice for a bad
// number, cudaErrorNoDevice without any.
int opencl_device_text(int device, opencl_device_info *out);

// The kernels' OpenCL C text, which the build generates. The unit that
// defines them includes this header, so that they get external linkage.
extern const char opencl_program_text[];
extern const unsigned long opencl_program_text_size;

// Replaces the program text for the next build (tests: a faulty kernel);
// a null text returns to the build's. A program already built for a device
// is dropped, so the next launch builds the new one.
void opencl_program_override(const char *text, size_t size);

// Builds (or loads from the cache) the program for the current device now
// instead of at the first launch; the error the launches would return.
int opencl_program_prepare(void);

// Where built programs are kept between runs: the host installs the hooks
// (a null pointer removes them). load returns 0 and a malloc'd copy of the
// data when the key is found; the runtime frees it. The key is made of
// letters, digits, '-', '_' and '.' only, so that it can name a file.
struct opencl_program_cache {
  int (*load)(const char *key, void **data, size_t *size);
  void (*store)(const char *key, const void *data, size_t size);
};
void opencl_set_program_cache(const opencl_program_cache *hooks);

// Programs built from source and loaded from the cache since the start or
// the last opencl_runtime_reset.
void opencl_program_stats(int *built, int *loaded);

// Releases every queue, program, context, event, stream and allocation and
// clears the errors and the statistics; the next call starts afresh (tests).
// The cache hooks and the program override stay.
void opencl_runtime_reset(void);

// A kernel argument as the launch passes it on: the buffer of a device
// pointer (which must be the start of an allocation, or null; any other
// address fails the launch with cudaErrorInvalidValue), or a value's bytes,
// which must be as many as the kernel's parameter has.
struct opencl_kernel_arg {
  int is_buffer;
  const void *value;  // the device pointer, or the value's bytes
  size_t size;
};
opencl_kernel_arg opencl_buffer_arg(const void *device_pointer);
opencl_kernel_arg opencl_value_arg(const void *value, size_t size);
int opencl_launch_args(const char *kernel_name, dim3 grid, dim3 block, size_t shared_bytes,
                       cudaStream_t stream, const opencl_kernel_arg *args, int count);

template <typename T>
opencl_kernel_arg opencl_arg(const T &value) {
  if constexpr (std::is_pointer<T>::value) {
    return opencl_buffer_arg((const void *)value);
  } else if constexpr (std::is_null_pointer<T>::value) {
    return opencl_buffer_arg(nullptr);
  } else {
    static_assert(std::is_trivially_copyable<T>::value, "a kernel argument is passed by its bytes");
    return opencl_value_arg(&value, sizeof value);
  }
}

// The launch of kernel `kernel_name` of the program: grid * block
// work-items per dimension in work-groups of block. Returns the error (also
// kept as the last error, as CUDA's launch does).
template <typename... A>
int opencl_launch(const char *kernel_name, dim3 grid, dim3 block, size_t shared_bytes,
                  cudaStream_t stream, const A &...args) {
  const opencl_kernel_arg list[] = {opencl_arg(args)..., opencl_value_arg(nullptr, 0)};
  return opencl_launch_args(kernel_name, grid, block, shared_bytes, stream, list,
                            (int)sizeof...(A));
}

// The kernel qualifiers, for the host pass of the kernel units: their
// arithmetic compiles as host functions, their kernels not at all.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

#include "gpu/standin/standin_intrinsics.h"

#endif
