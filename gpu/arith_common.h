// Helpers shared by the kernels' arithmetic, compiled both by nvcc for the
// GPU and by the C++ compiler for the CPU stand-in and the tests.
#ifndef TOVRIK_ARITH_COMMON_H
#define TOVRIK_ARITH_COMMON_H

#include "gpu/gpu_runtime.h"

#define TF_HD __host__ __device__ static __forceinline__

typedef unsigned int u32;
typedef unsigned long long u64;

TF_HD u64 mul_wide(u32 a, u32 b) { return (u64)a * b; }

TF_HD int clz32(u32 x) {
#ifdef __CUDA_ARCH__
  return __clz(x);
#else
  return x == 0 ? 32 : __builtin_clz(x);
#endif
}

// Float to unsigned 64-bit, rounding toward zero; the argument is
// non-negative and below 2^64.
TF_HD u64 float_to_u64_rz(float f) {
#ifdef __CUDA_ARCH__
  return __float2ull_rz(f);
#else
  return (u64)f;
#endif
}

// 2^32, 2^-32, 2^24 and 2^-24 as single-precision floats: limbs become
// floats through them.
#define TWO_P32_F 4294967296.0f
#define TWO_M32_F 2.3283064365386962890625e-10f
#define TWO_P24_F 16777216.0f
#define TWO_M24_F 5.9604644775390625e-08f

// Quotient estimates are scaled by this, 1 - 2^-20, so that they never
// exceed the true quotient whatever the rounding of the float steps.
#define ESTIMATE_SHRINK_F 0.99999904632568359375f

#endif
