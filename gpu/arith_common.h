// Helpers shared by the kernels' arithmetic, compiled by nvcc for the GPU,
// by the C++ compiler for the CPU stand-in and the tests, and as OpenCL C by
// a device's driver.
#ifndef TOVRIK_ARITH_COMMON_H
#define TOVRIK_ARITH_COMMON_H

#include "gpu/carry.h"  // TF_HD, u32, u64, mul_wide, the carry chains

// The device intrinsics of the arithmetic. The GPU and the CPU stand-in both
// provide them; nvcc's host pass, which compiles host-and-device functions
// that only the GPU ever runs, gets plain expressions in their place.
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
#define TF_INTRINSIC(gpu, host) host
#else
#define TF_INTRINSIC(gpu, host) gpu
#endif

// Rounding: every float operation of the kernels goes through these
// functions. The _rn intrinsics round to nearest and are never fused into a
// multiply-add; the kernel units are built with --fmad=false as well, the
// C++ side with -ffp-contract=off, and OpenCL C has contraction off (see
// device_lang.h) and is built with -cl-fp32-correctly-rounded-divide-sqrt,
// so that its plain operators round to nearest too: the GPU, the CPU
// stand-in, the OpenCL device and the tests round every step alike. The
// quotient estimates' error bounds assume exactly that.
//
// The conversions toward zero saturate as the GPU's do (NaN and negative
// values give 0, values beyond the range the largest word): OpenCL's plain
// convert_ is undefined out of range, its _sat form is the GPU's.
#ifdef __OPENCL_C_VERSION__
TF_HD float f_add(float a, float b) { return a + b; }
TF_HD float f_mul(float a, float b) { return a * b; }
TF_HD float f_div(float a, float b) { return a / b; }
TF_HD float f_from_u32(u32 a) { return (float)a; }  // to nearest, as every int to float
TF_HD u32 f_to_u32_rz(float a) { return convert_uint_sat_rtz(a); }
TF_HD u32 atomic_add_u32(DEV_GLOBAL u32 *address, u32 value) {
  return atomic_add((volatile DEV_GLOBAL u32 *)address, value);
}
TF_HD int clz32(u32 x) { return (int)clz(x); }
// Float to unsigned 64-bit, rounding toward zero; the argument is
// non-negative and below 2^64.
TF_HD u64 float_to_u64_rz(float f) { return convert_ulong_sat_rtz(f); }
#else
TF_HD float f_add(float a, float b) { return TF_INTRINSIC(__fadd_rn(a, b), a + b); }
TF_HD float f_mul(float a, float b) { return TF_INTRINSIC(__fmul_rn(a, b), a * b); }
TF_HD float f_div(float a, float b) { return TF_INTRINSIC(__fdiv_rn(a, b), a / b); }
TF_HD float f_from_u32(u32 a) { return TF_INTRINSIC(__uint2float_rn(a), (float)a); }
TF_HD u32 f_to_u32_rz(float a) { return TF_INTRINSIC(__float2uint_rz(a), (u32)a); }
TF_HD u32 atomic_add_u32(DEV_GLOBAL u32 *address, u32 value) {
  return TF_INTRINSIC(atomicAdd(address, value), (*address += value) - value);
}

TF_HD int clz32(u32 x) {
#if defined(__CUDA_ARCH__)
  return __clz((int)x);
#elif defined(_MSC_VER)
  // MSVC's host pass has no __builtin_clz: halving steps in plain C++.
  int n = 0;
  if (x == 0) return 32;
  for (int step = 16; step > 0; step >>= 1) {
    if ((x >> (32 - step)) == 0) {
      n += step;
      x <<= step;
    }
  }
  return n;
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
#endif

// The bits of an exponentiation loop: the n low bits of exp, the first of
// them in bit 31, followed by a single 1 (the end mark) just below them. Each
// step reads bit 31 and shifts the word left by one; the loop ends when the
// word is STEP_BITS_END, the end mark alone in bit 31. The word is both the
// loop counter and the source of the bits, so the step needs no count and no
// variable shift of exp. 0 <= n <= 31.
#define STEP_BITS_END 0x80000000u
TF_HD u32 step_bits(u32 exp, int n) {
  return n <= 0 ? STEP_BITS_END : (exp << (32 - n)) | (STEP_BITS_END >> n);
}

// The loops of the exponentiation stay loops on the GPU: one step is large,
// and unrolled copies of it would only fill the instruction cache. The
// OpenCL compilers of the drivers that matter are clang's, which reads the
// same pragma.
#if defined(__CUDA_ARCH__) || (defined(__OPENCL_C_VERSION__) && defined(__clang__))
#define TF_NO_UNROLL _Pragma("unroll 1")
#else
#define TF_NO_UNROLL
#endif

// 2^32, 2^-32, 2^24 and 2^-24 as single-precision floats: limbs become
// floats through them.
#define TWO_P32_F 4294967296.0f
#define TWO_M32_F 2.3283064365386962890625e-10f
#define TWO_P24_F 16777216.0f
#define TWO_M24_F 5.9604644775390625e-08f

// Quotient estimates are scaled by this, 1 - 2^-20, so that they never
// exceed the true quotient whatever the rounding of the float steps: an
// estimate of k rounded steps (each within u = 2^-24 of its exact value, as
// the _rn operations above guarantee) is within about k u of exact, and the
// estimates here take at most 8 steps, 8 u = 2^-21 (fld_digit in arith96.h,
// fld_digit72 in arith72.h, each with its own count and bound).
#define ESTIMATE_SHRINK_F 0.99999904632568359375f

#endif
