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

#include "gpu/cuda_api.h"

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
