// The device intrinsics the kernels use, with exactly the GPU's results.
// Single-precision arithmetic here relies on the build's strict IEEE
// round-to-nearest (no contraction, no fast-math).
#ifndef TOVRIK_STANDIN_INTRINSICS_H
#define TOVRIK_STANDIN_INTRINSICS_H

#include <math.h>
#include <stdint.h>

// High 32 bits of the 64-bit product.
static inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return (unsigned int)(((uint64_t)a * b) >> 32);
}

// High 64 bits of the 128-bit product.
static inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}

// Low 32 bits of the product of the low 24 bits of each operand.
static inline unsigned int __umul24(unsigned int a, unsigned int b) {
  return (a & 0xFFFFFFu) * (b & 0xFFFFFFu);
}

static inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned int)x); }

// Set bits, and the position (from 1) of the lowest set bit, 0 for none.
static inline int __popc(unsigned int x) { return __builtin_popcount(x); }
static inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
static inline int __ffs(int x) { return __builtin_ffs(x); }
static inline int __ffsll(long long x) { return __builtin_ffsll(x); }

static inline int __mul24(int a, int b) {
  int64_t sa = (int64_t)((int32_t)((uint32_t)a << 8) >> 8);
  int64_t sb = (int64_t)((int32_t)((uint32_t)b << 8) >> 8);
  return (int)(uint32_t)(uint64_t)(sa * sb);
}

// Bits 16 .. 47 of the 48-bit product of the low 24 bits (mul24.hi).
static inline unsigned int __umul24hi(unsigned int a, unsigned int b) {
  return (unsigned int)((((uint64_t)(a & 0xFFFFFFu)) * (b & 0xFFFFFFu)) >> 16);
}

// Conversions with the GPU's saturation: NaN and negative values give 0,
// values of 2^32 and above 0xFFFFFFFF.
static inline unsigned int __float2uint_rz(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return 0xFFFFFFFFu;
  return (unsigned int)f;
}

static inline unsigned int __float2uint_rn(float f) {
  if (!(f > 0.0f)) return 0;
  float r = nearbyintf(f);
  if (r >= 4294967296.0f) return 0xFFFFFFFFu;
  return (unsigned int)r;
}

static inline unsigned long long __float2ull_rz(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return 0xFFFFFFFFFFFFFFFFull;
  return (unsigned long long)f;
}

static inline float __uint2float_rn(unsigned int u) { return (float)u; }

// Round toward zero: the nearest float, stepped down when it rounded up.
static inline float __uint2float_rz(unsigned int u) {
  float f = (float)u;
  if ((double)f > (double)u) f = nextafterf(f, 0.0f);
  return f;
}

static inline float __int2float_rn(int i) { return (float)i; }

static inline float __fdiv_rn(float a, float b) { return a / b; }
static inline float __frcp_rn(float a) { return 1.0f / a; }
static inline float __fmul_rn(float a, float b) { return a * b; }
static inline float __fadd_rn(float a, float b) { return a + b; }

// Returns the old value, like the GPU's atomic add.
static inline unsigned int atomicAdd(unsigned int *address, unsigned int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

static inline unsigned long long atomicAdd(unsigned long long *address, unsigned long long value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

static inline unsigned int atomicOr(unsigned int *address, unsigned int value) {
  return __atomic_fetch_or(address, value, __ATOMIC_RELAXED);
}

#endif
