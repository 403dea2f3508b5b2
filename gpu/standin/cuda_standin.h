// CPU stand-in of the CUDA runtime: the operations tovrik uses, under the
// runtime's own names, types, error codes and semantics, executed on a pool
// of CPU threads. Host code includes it through gpu/gpu_runtime.h and is the
// same for the CPU build and the CUDA build; kernels written in CUDA C++
// compile against it unchanged. README.md beside it lists every operation
// and every difference from the real runtime.
#ifndef TOVRIK_CUDA_STANDIN_H
#define TOVRIK_CUDA_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include <tuple>
#include <type_traits>
#include <utility>

// The error codes the stand-in returns, with the real runtime's values.
// Every int is a valid value, as codes come back from the runtime unchecked.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorIllegalInstruction = 715,
  cudaErrorLaunchFailure = 719,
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

// The stream handle under the real runtime's name, so that host headers can
// declare it without including either runtime.
struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

// The event handle, likewise. An event keeps no time here, so the two flags
// behave alike; they are offered so that code written for a GPU, where
// timing costs, compiles unchanged.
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
  int major;
  int minor;
  int maxThreadsPerBlock;
  int multiProcessorCount;
  int clockRate;  // kHz
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
};

// Device and versions.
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

// Streams and synchronisation.
cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaThreadSynchronize(void);

// Events: a record captures the work issued to the stream so far (on the
// null stream, to every stream); the event is complete once that work is.
cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);

// Memory.
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaMalloc(void **ptr, size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaMemset(void *ptr, int value, size_t count);
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream = 0);

// Kernel qualifiers: kernels are plain functions on the CPU.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

// The built-in variables of a running kernel thread. They live in the
// program itself, never in a shared library, so the thread's block of
// variables reaches them at a fixed offset (local-exec): the linker then
// rewrites no access to them, which is also what lets UBSan's null checks
// of them stand (an initial-exec access that the linker rewrites into a
// lea leaves the check reading stale flags).
#define STANDIN_BUILTIN extern thread_local __attribute__((tls_model("local-exec")))
STANDIN_BUILTIN uint3 threadIdx;
STANDIN_BUILTIN uint3 blockIdx;
STANDIN_BUILTIN dim3 blockDim;
STANDIN_BUILTIN dim3 gridDim;

// A launch as the executor sees it: a closure that runs one block (every
// thread index of it, in order), or one thread of it whose threadIdx is set,
// and destroys itself when the launch is done. run_block stops after the
// thread that raised *fibered: that thread met a barrier and handed the
// rest of the block to the fibers (standin_block.h).
struct standin_kernel {
  void (*run_block)(const standin_kernel *self, const int *fibered);
  void (*run_thread)(const standin_kernel *self);
  void (*destroy)(standin_kernel *self);
};

cudaError_t standin_launch(standin_kernel *kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream);

template <typename... Params>
struct standin_typed_kernel {
  standin_kernel base;
  void (*function)(Params...);
  std::tuple<typename std::decay<Params>::type...> arguments;

  static void run_block(const standin_kernel *self, const int *fibered) {
    const standin_typed_kernel *k = reinterpret_cast<const standin_typed_kernel *>(self);
    const dim3 dim = blockDim;
    for (unsigned int z = 0; z < dim.z; z++) {
      for (unsigned int y = 0; y < dim.y; y++) {
        for (unsigned int x = 0; x < dim.x; x++) {
          threadIdx = uint3{x, y, z};
          std::apply(k->function, k->arguments);
          if (*fibered) return;
        }
      }
    }
  }
  static void run_thread(const standin_kernel *self) {
    const standin_typed_kernel *k = reinterpret_cast<const standin_typed_kernel *>(self);
    std::apply(k->function, k->arguments);
  }
  static void destroy(standin_kernel *self) {
    delete reinterpret_cast<standin_typed_kernel *>(self);
  }
};

// The launch of a kernel with its arguments given as pointers to their
// values, as the real runtime's cudaLaunchKernel takes them. The values are
// copied at once, so the caller's variables may change as soon as the call
// returns.
template <typename... Params, size_t... I>
standin_kernel *standin_bind(void (*function)(Params...), void **args, std::index_sequence<I...>) {
  auto *k = new standin_typed_kernel<Params...>{
      {&standin_typed_kernel<Params...>::run_block, &standin_typed_kernel<Params...>::run_thread,
       &standin_typed_kernel<Params...>::destroy},
      function,
      std::tuple<typename std::decay<Params>::type...>(
          *static_cast<typename std::decay<Params>::type *>(args[I])...)};
  return &k->base;
}

template <typename... Params>
cudaError_t cudaLaunchKernel(void (*function)(Params...), dim3 grid, dim3 block, void **args,
                             size_t shared_bytes = 0, cudaStream_t stream = 0) {
  return standin_launch(standin_bind(function, args, std::index_sequence_for<Params...>{}), grid,
                        block, shared_bytes, stream);
}

// Re-reads the environment settings and clears every fault counter, the
// last error and a device fault (tests).
void standin_reset(void);

// The number of worker threads that run blocks.
int standin_worker_count(void);

// Shader cores per reported multiprocessor: 1 while the stand-in reports the
// processor it runs on (a multiprocessor is a worker thread); 0 while the
// environment makes it play a GPU, whose count the compute capability gives.
int standin_cores_per_multiprocessor(void);

#include "standin_block.h"
#include "standin_intrinsics.h"

#endif
