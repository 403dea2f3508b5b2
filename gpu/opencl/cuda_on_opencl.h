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

#include "gpu/cuda_api.h"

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
