// The one include through which host code reaches the GPU runtime. The CUDA
// build gets NVIDIA's runtime; the CPU build gets our stand-in, which offers
// the same names, types and error semantics, so host code is the same for
// both; the OpenCL build gets the same names on the OpenCL host API
// (gpu/opencl/).
#ifndef TOVRIK_GPU_RUNTIME_H
#define TOVRIK_GPU_RUNTIME_H

#if defined(TOVRIK_CUDA)
#include <cuda_runtime.h>
// Dynamic shared memory, written so that the CPU build can give it a
// meaning too (see standin/standin_block.h).
#define EXTERN_SHARED(type, name) extern __shared__ type name[]
#elif defined(TOVRIK_OPENCL)
#include "opencl/cuda_on_opencl.h"
#else
#include "standin/cuda_standin.h"
#endif

// The launch of a kernel with its arguments, each converted to the type of
// its parameter: the CUDA runtime and the stand-in take the function
// itself, the OpenCL runtime the kernel's name in the program it built.
#if defined(TOVRIK_OPENCL)
#define GPU_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  opencl_launch(#kernel, grid, block, shared_bytes, stream, __VA_ARGS__)
#else
template <typename T>
struct gpu_launch_parameter {
  typedef T type;
};
template <typename... Params>
int gpu_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
               cudaStream_t stream, typename gpu_launch_parameter<Params>::type... args) {
  void *argv[] = {(void *)&args...};
  return (int)cudaLaunchKernel(kernel, grid, block, argv, shared_bytes, stream);
}
#define GPU_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  gpu_launch(kernel, grid, block, shared_bytes, stream, __VA_ARGS__)
#endif

#endif
