// One vocabulary for the three languages the kernels' source is compiled
// as: CUDA C++ by nvcc (the CUDA build), C++ against the CPU stand-in of the
// runtime (the CPU build; also the host side of every build, where tests and
// the self-test call the arithmetic as plain functions), and OpenCL C 1.2,
// which a device's driver compiles at run time (the OpenCL build).
//
// OpenCL C has no templates, no references, no overloading and no inline
// PTX, and a pointer names its address space. The shared source therefore
// passes results through pointers, takes compile-time choices as constant
// arguments of always-inlined functions (every compiler folds them), makes
// the instances of a generic body by macro, qualifies a pointer into global
// memory with DEV_GLOBAL and one into a block's shared memory with
// DEV_SHARED, and reaches the thread's position through the macros below.
//
// TOVRIK_DEVICE_PASS is 1 where the kernels themselves are compiled (nvcc,
// the stand-in's C++, OpenCL C) and 0 in the OpenCL build's host C++, which
// only launches them by name and runs their arithmetic as host functions.
#ifndef TOVRIK_DEVICE_LANG_H
#define TOVRIK_DEVICE_LANG_H

#ifdef __OPENCL_C_VERSION__

#define TOVRIK_OPENCL_C 1
#define TOVRIK_DEVICE_PASS 1
// The float steps round alike in every build only without contraction into
// fused multiply-adds (nvcc: --fmad=false, C++: -ffp-contract=off).
#pragma OPENCL FP_CONTRACT OFF

typedef uint u32;
typedef ulong u64;

#define TF_HD static inline __attribute__((always_inline))
#define TF_DEVICE TF_HD
#define DEV_GLOBAL __global
#define DEV_SHARED __local

// A kernel of THREADS_PER_BLOCK threads a block.
#define KERNEL_ENTRY __kernel __attribute__((reqd_work_group_size(THREADS_PER_BLOCK, 1, 1))) void

#define thread_index() ((u32)get_local_id(0))
#define block_index() ((u32)get_group_id(0))
#define block_threads() ((u32)get_local_size(0))
#define block_barrier() barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE)

// OpenCL C 1.2 (C99) has no static_assert: a negative array size fails.
// The typedef's name is new for every assertion of the one flattened text
// (lines repeat from file to file).
#define TF_CONCAT_(a, b) a##b
#define TF_CONCAT(a, b) TF_CONCAT_(a, b)
#ifdef __COUNTER__
#define TF_UNIQUE_NAME(prefix) TF_CONCAT(prefix, __COUNTER__)
#else
#define TF_UNIQUE_NAME(prefix) TF_CONCAT(prefix, __LINE__)
#endif
#define STATIC_ASSERT(condition, message) \
  typedef char TF_UNIQUE_NAME(static_assertion_)[(condition) ? 1 : -1]

#else

#include "gpu/gpu_runtime.h"

#if defined(TOVRIK_OPENCL)
#define TOVRIK_DEVICE_PASS 0
#else
#define TOVRIK_DEVICE_PASS 1
#endif

typedef unsigned int u32;
typedef unsigned long long u64;

#define TF_HD __host__ __device__ static __forceinline__
#define TF_DEVICE __device__ __forceinline__
#define DEV_GLOBAL
#define DEV_SHARED

#define KERNEL_ENTRY __global__ void __launch_bounds__(THREADS_PER_BLOCK)

#define thread_index() ((u32)threadIdx.x)
#define block_index() ((u32)blockIdx.x)
#define block_threads() ((u32)blockDim.x)
#define block_barrier() __syncthreads()

#define STATIC_ASSERT(condition, message) static_assert(condition, message)

#endif

#endif
