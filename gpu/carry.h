// Carry chains of 32-bit limbs as the GPU does them: on the device each chain
// is one inline PTX block of add.cc/addc, sub.cc/subc and mad.lo.cc/madc.hi.cc
// instructions, so that the carry flag runs through the whole block (PTX does
// not keep it from one asm statement to the next); in host C++ the same
// chain is plain C with an explicit carry flag, one line per PTX
// instruction, so that the CPU stand-in and the tests run the very
// arithmetic of the device. OpenCL C takes those lines for the adds and
// subtracts and its own rows of wide multiply-adds for the products (below,
// mad_row), which give the same results in the instructions of AMD's GPUs.
//
// The PTX text of every chain is a named string (CARRY_PTX_...): the device
// code pastes it into its asm statement and tests/test_carry.cpp runs the
// same text through a small interpreter of these instructions, so the
// device's text is checked on the CPU as well, not only its C++ twin.
//
// Every chain names its operands %0, %1, ... in the order of the asm
// statement: outputs first, then inputs. Every output of a chain of more
// than one instruction is early-clobber, written-only ("=&r") or read and
// written ("+&r"): a chain writes its first
// results before it has read all of its inputs, and without the mark the
// compiler may give an input the register of an output whenever it knows the
// two hold the same value (it did so for a "+r" limb and a carry-in both 0),
// so that the chain would then read what it has already overwritten. The
// interpreter in tests/test_carry.cpp reads these constraints and runs each
// chain with every sharing of registers that they allow. A chain's result is
// exact unless its comment states a precondition.
#ifndef TOVRIK_CARRY_H
#define TOVRIK_CARRY_H

// The base of the kernels' arithmetic (u32, u64, TF_HD) is the vocabulary
// of the three languages; host code may include the chains without the
// float operations of arith_common.h.
#include "gpu/device_lang.h"

TF_HD u64 mul_wide(u32 a, u32 b) { return (u64)a * b; }

// ---- the host twins of the PTX instructions ----
//
// *cf is the carry flag (CC.CF): 0 or 1. For subtraction PTX keeps the
// borrow in it. Each function is the instruction of the same name. The flag
// goes through a pointer, which OpenCL C (no references) takes as well; the
// functions are inlined, so it stays a register.

// OpenCL C under clang: the carry builtins, each the GPU's own add or
// subtract with carry (v_add_co_ci_u32 on AMD). The portable form (a 64-bit
// sum split into its word and a 0/1 carry) costs about four instructions
// there instead of one. Other compilers of the OpenCL text (and host C++,
// whose tests check these twins against the PTX text) keep the portable form.
#if defined(TOVRIK_OPENCL_C) && defined(__has_builtin)
#if __has_builtin(__builtin_addc) && __has_builtin(__builtin_subc)
#define TOVRIK_CARRY_BUILTINS 1
#endif
#endif

#ifdef TOVRIK_CARRY_BUILTINS
TF_HD u32 cc_add_cc(u32 a, u32 b, u32 *cf) { return __builtin_addc(a, b, 0u, cf); }
TF_HD u32 cc_addc_cc(u32 a, u32 b, u32 *cf) {
  u32 c;
  u32 s = __builtin_addc(a, b, *cf, &c);
  *cf = c;
  return s;
}
TF_HD u32 cc_sub_cc(u32 a, u32 b, u32 *cf) { return __builtin_subc(a, b, 0u, cf); }
TF_HD u32 cc_subc_cc(u32 a, u32 b, u32 *cf) {
  u32 c;
  u32 d = __builtin_subc(a, b, *cf, &c);
  *cf = c;
  return d;
}
#else
TF_HD u32 cc_add_cc(u32 a, u32 b, u32 *cf) {
  u64 s = (u64)a + b;
  *cf = (u32)(s >> 32);
  return (u32)s;
}
TF_HD u32 cc_addc_cc(u32 a, u32 b, u32 *cf) {
  u64 s = (u64)a + b + *cf;
  *cf = (u32)(s >> 32);
  return (u32)s;
}
TF_HD u32 cc_sub_cc(u32 a, u32 b, u32 *cf) {
  *cf = a < b;
  return a - b;
}
TF_HD u32 cc_subc_cc(u32 a, u32 b, u32 *cf) {
  u64 d = (u64)a - b - *cf;
  *cf = (u32)(d >> 63);
  return (u32)d;
}
#endif
TF_HD u32 cc_addc(u32 a, u32 b, u32 cf) { return a + b + cf; }
TF_HD u32 cc_subc(u32 a, u32 b, u32 cf) { return a - b - cf; }
TF_HD u32 cc_mul_lo(u32 a, u32 b) { return a * b; }
TF_HD u32 cc_mul_hi(u32 a, u32 b) { return (u32)(mul_wide(a, b) >> 32); }
TF_HD u32 cc_mad_lo_cc(u32 a, u32 b, u32 c, u32 *cf) { return cc_add_cc(a * b, c, cf); }
TF_HD u32 cc_madc_lo_cc(u32 a, u32 b, u32 c, u32 *cf) { return cc_addc_cc(a * b, c, cf); }
TF_HD u32 cc_mad_hi_cc(u32 a, u32 b, u32 c, u32 *cf) { return cc_add_cc(cc_mul_hi(a, b), c, cf); }
TF_HD u32 cc_madc_hi_cc(u32 a, u32 b, u32 c, u32 *cf) { return cc_addc_cc(cc_mul_hi(a, b), c, cf); }
TF_HD u32 cc_madc_hi(u32 a, u32 b, u32 c, u32 cf) { return cc_mul_hi(a, b) + c + cf; }
TF_HD u32 cc_mad_lo(u32 a, u32 b, u32 c) { return a * b + c; }

// ---- the OpenCL C rows of products ----
//
// An AMD GPU has no separate low and high multiplies that add into a carry
// chain (mad.lo.cc/madc.hi.cc); it has one 32 x 32 + 64 -> 64-bit multiply-add
// (v_mad_u64_u32). OpenCL C therefore computes the chains with products
// below: one row of a schoolbook product per multiplier, each product with
// the limb it adds to and the carry word of the product before it,
// a b + t + c <= (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so that nothing
// overflows and the carry out is a word again. The results are those of the
// PTX chains (every chain is exact or states its precondition); the host
// C++ keeps the instruction-by-instruction twins, which the tests check
// against the PTX text.
#ifdef TOVRIK_OPENCL_C
#define TOVRIK_CARRY_ROWS 1
// t + a b + *c: returns the low word, the high word goes to *c.
TF_HD u32 mad_row(u32 a, u32 b, u32 t, u32 *c) {
  u64 s = (u64)a * b + t + *c;
  *c = (u32)(s >> 32);
  return (u32)s;
}
#endif

// ---- shifts ----

// The upper word of (hi:lo) << s and the lower word of (hi:lo) >> s, for
// 0 <= s <= 31: the GPU's funnel shifts (one SHF each).
TF_HD u32 funnel_l(u32 lo, u32 hi, u32 s) {
#ifdef __CUDA_ARCH__
  return __funnelshift_l(lo, hi, s);
#else
  s &= 31;
  return s == 0 ? hi : (hi << s) | (lo >> (32 - s));
#endif
}
TF_HD u32 funnel_r(u32 lo, u32 hi, u32 s) {
#ifdef __CUDA_ARCH__
  return __funnelshift_r(lo, hi, s);
#else
  s &= 31;
  return s == 0 ? lo : (lo >> s) | (hi << (32 - s));
#endif
}

// ---- the chains ----

#define LIMB24_MASK 0xFFFFFFu

// The 48-bit product of two 24-bit limbs as its low and high 24 bits. On
// the device mul24.lo (__umul24) gives bits 0..31 of the 48-bit product of
// the operands' low 24 bits and mul24.hi bits 16..47 (the 24-bit limbs of
// gpu/arith72.h).
#define CARRY_PTX_MUL24_HI "mul24.hi.u32 %0, %1, %2;"
TF_HD void mul24_split(u32 a, u32 b, u32 *lo, u32 *hi) {
#ifdef __CUDA_ARCH__
  u32 h;
  asm(CARRY_PTX_MUL24_HI : "=r"(h) : "r"(a), "r"(b));
  *lo = __umul24(a, b) & LIMB24_MASK;
  *hi = h >> 8;
#else
  u64 p = mul_wide(a, b);
  *lo = (u32)p & LIMB24_MASK;
  *hi = (u32)(p >> 24);
#endif
}

// r = a + b mod 2^96; returns the carry out (0 or 1).
#define CARRY_PTX_ADD_3         \
  "add.cc.u32 %0, %4, %7;\n\t"  \
  "addc.cc.u32 %1, %5, %8;\n\t" \
  "addc.cc.u32 %2, %6, %9;\n\t" \
  "addc.u32 %3, 0, 0;"
TF_HD u32 add_3(u32 r[3], const u32 a[3], const u32 b[3]) {
  u32 c;
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_ADD_3
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=&r"(c)
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
#else
  u32 cf;
  u32 r0 = cc_add_cc(a[0], b[0], &cf);
  u32 r1 = cc_addc_cc(a[1], b[1], &cf);
  u32 r2 = cc_addc_cc(a[2], b[2], &cf);
  c = cc_addc(0, 0, cf);
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
#endif
  return c;
}

// r = a - b mod 2^96; returns 0xFFFFFFFF when a < b (a borrow), else 0.
#define CARRY_PTX_SUB_3         \
  "sub.cc.u32 %0, %4, %7;\n\t"  \
  "subc.cc.u32 %1, %5, %8;\n\t" \
  "subc.cc.u32 %2, %6, %9;\n\t" \
  "subc.u32 %3, 0, 0;"
TF_HD u32 sub_3(u32 r[3], const u32 a[3], const u32 b[3]) {
  u32 m;
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_SUB_3
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=&r"(m)
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
#else
  u32 cf;
  u32 r0 = cc_sub_cc(a[0], b[0], &cf);
  u32 r1 = cc_subc_cc(a[1], b[1], &cf);
  u32 r2 = cc_subc_cc(a[2], b[2], &cf);
  m = cc_subc(0, 0, cf);
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
#endif
  return m;
}

// The conditional subtraction without a branch: with v = top 2^96 + r below
// 2q (top 0 or 1), r becomes v mod q, that is v - q when v >= q and r
// otherwise. The chain gives d = v - q and its sign word; the choice is a
// select per limb.
#define CARRY_PTX_SUB_4          \
  "sub.cc.u32 %0, %4, %8;\n\t"   \
  "subc.cc.u32 %1, %5, %9;\n\t"  \
  "subc.cc.u32 %2, %6, %10;\n\t" \
  "subc.u32 %3, %7, 0;"
TF_HD void csub_3(u32 r[3], u32 top, const u32 q[3]) {
  u32 d0, d1, d2, m;
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_SUB_4
      : "=&r"(d0), "=&r"(d1), "=&r"(d2), "=&r"(m)
      : "r"(r[0]), "r"(r[1]), "r"(r[2]), "r"(top), "r"(q[0]), "r"(q[1]), "r"(q[2]));
#else
  u32 cf;
  d0 = cc_sub_cc(r[0], q[0], &cf);
  d1 = cc_subc_cc(r[1], q[1], &cf);
  d2 = cc_subc_cc(r[2], q[2], &cf);
  m = cc_subc(top, 0, cf);
#endif
  // m is 0 when v >= q, 0xFFFFFFFF when v < q.
  r[0] = m != 0 ? r[0] : d0;
  r[1] = m != 0 ? r[1] : d1;
  r[2] = m != 0 ? r[2] : d2;
}

// t[0..3] += m * q[0..2] + cin 2^96 (cin 0 or 1, the carry of an earlier
// chain into that limb); returns the carry out of t[3] (0 or 1). The low
// halves of the three products go in one carry chain, the high halves in a
// second one a limb up.
#define CARRY_PTX_MAC_3                \
  "mad.lo.cc.u32 %0, %5, %6, %0;\n\t"  \
  "madc.lo.cc.u32 %1, %5, %7, %1;\n\t" \
  "madc.lo.cc.u32 %2, %5, %8, %2;\n\t" \
  "addc.cc.u32 %3, %3, %9;\n\t"        \
  "addc.u32 %4, 0, 0;\n\t"             \
  "mad.hi.cc.u32 %1, %5, %6, %1;\n\t"  \
  "madc.hi.cc.u32 %2, %5, %7, %2;\n\t" \
  "madc.hi.cc.u32 %3, %5, %8, %3;\n\t" \
  "addc.u32 %4, %4, 0;"
TF_HD u32 mac_3(u32 t[4], u32 m, const u32 q[3], u32 cin) {
  u32 c;
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_MAC_3
      : "+&r"(t[0]), "+&r"(t[1]), "+&r"(t[2]), "+&r"(t[3]), "=&r"(c)
      : "r"(m), "r"(q[0]), "r"(q[1]), "r"(q[2]), "r"(cin));
#elif defined(TOVRIK_CARRY_ROWS)
  u32 w = 0;
  t[0] = mad_row(m, q[0], t[0], &w);
  t[1] = mad_row(m, q[1], t[1], &w);
  t[2] = mad_row(m, q[2], t[2], &w);
  t[3] = cc_addc_cc(t[3], w, &cin);
  c = cin;
#else
  u32 cf;
  t[0] = cc_mad_lo_cc(m, q[0], t[0], &cf);
  t[1] = cc_madc_lo_cc(m, q[1], t[1], &cf);
  t[2] = cc_madc_lo_cc(m, q[2], t[2], &cf);
  t[3] = cc_addc_cc(t[3], cin, &cf);
  c = cc_addc(0, 0, cf);
  t[1] = cc_mad_hi_cc(m, q[0], t[1], &cf);
  t[2] = cc_madc_hi_cc(m, q[1], t[2], &cf);
  t[3] = cc_madc_hi_cc(m, q[2], t[3], &cf);
  c = cc_addc(c, 0, cf);
#endif
  return c;
}

// The Montgomery round t[0..3] += m * q[0..2] + cin 2^96 for
// m = t[0] (-q^-1) mod 2^32:
// the low word t[0] + lo(m q[0]) is then 0 mod 2^32, and its carry is 1
// exactly when t[0] != 0, which t[0] + 0xFFFFFFFF gives without the
// product. t[0] becomes 0; returns the carry out of t[3].
#define CARRY_PTX_MONTGOMERY_MAC_3     \
  "add.cc.u32 %0, %0, 0xFFFFFFFF;\n\t" \
  "madc.lo.cc.u32 %1, %5, %7, %1;\n\t" \
  "madc.lo.cc.u32 %2, %5, %8, %2;\n\t" \
  "addc.cc.u32 %3, %3, %9;\n\t"        \
  "addc.u32 %4, 0, 0;\n\t"             \
  "mad.hi.cc.u32 %1, %5, %6, %1;\n\t"  \
  "madc.hi.cc.u32 %2, %5, %7, %2;\n\t" \
  "madc.hi.cc.u32 %3, %5, %8, %3;\n\t" \
  "addc.u32 %4, %4, 0;\n\t"            \
  "mov.u32 %0, 0;"
TF_HD u32 montgomery_mac_3(u32 t[4], u32 m, const u32 q[3], u32 cin) {
  u32 c;
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_MONTGOMERY_MAC_3
      : "+&r"(t[0]), "+&r"(t[1]), "+&r"(t[2]), "+&r"(t[3]), "=&r"(c)
      : "r"(m), "r"(q[0]), "r"(q[1]), "r"(q[2]), "r"(cin));
#elif defined(TOVRIK_CARRY_ROWS)
  // The low word of the first product is 0 by the choice of m; only its
  // carry word is needed.
  u32 w = 0;
  (void)mad_row(m, q[0], t[0], &w);
  t[1] = mad_row(m, q[1], t[1], &w);
  t[2] = mad_row(m, q[2], t[2], &w);
  t[3] = cc_addc_cc(t[3], w, &cin);
  c = cin;
  t[0] = 0;
#else
  u32 cf;
  t[0] = cc_add_cc(t[0], 0xFFFFFFFFu, &cf);
  t[1] = cc_madc_lo_cc(m, q[1], t[1], &cf);
  t[2] = cc_madc_lo_cc(m, q[2], t[2], &cf);
  t[3] = cc_addc_cc(t[3], cin, &cf);
  c = cc_addc(0, 0, cf);
  t[1] = cc_mad_hi_cc(m, q[0], t[1], &cf);
  t[2] = cc_madc_hi_cc(m, q[1], t[2], &cf);
  t[3] = cc_madc_hi_cc(m, q[2], t[3], &cf);
  c = cc_addc(c, 0, cf);
  t[0] = 0;
#endif
  return c;
}

// x = a^2, six limbs: the cross products a0 a1 + a0 a2 2^32 + a1 a2 2^64
// (below 2^128 at limb 1), doubled by adding them to themselves, plus the
// three squares on the diagonal.
#define CARRY_PTX_SQR_3                \
  "mul.lo.u32 %1, %6, %7;\n\t"         \
  "mul.hi.u32 %2, %6, %7;\n\t"         \
  "mul.lo.u32 %3, %7, %8;\n\t"         \
  "mul.hi.u32 %4, %7, %8;\n\t"         \
  "mad.lo.cc.u32 %2, %6, %8, %2;\n\t"  \
  "madc.hi.cc.u32 %3, %6, %8, %3;\n\t" \
  "addc.u32 %4, %4, 0;\n\t"            \
  "add.cc.u32 %1, %1, %1;\n\t"         \
  "addc.cc.u32 %2, %2, %2;\n\t"        \
  "addc.cc.u32 %3, %3, %3;\n\t"        \
  "addc.cc.u32 %4, %4, %4;\n\t"        \
  "addc.u32 %5, 0, 0;\n\t"             \
  "mul.lo.u32 %0, %6, %6;\n\t"         \
  "mad.hi.cc.u32 %1, %6, %6, %1;\n\t"  \
  "madc.lo.cc.u32 %2, %7, %7, %2;\n\t" \
  "madc.hi.cc.u32 %3, %7, %7, %3;\n\t" \
  "madc.lo.cc.u32 %4, %8, %8, %4;\n\t" \
  "madc.hi.u32 %5, %8, %8, %5;"
TF_HD void sqr_3(u32 x[6], const u32 a[3]) {
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_SQR_3
      : "=&r"(x[0]), "=&r"(x[1]), "=&r"(x[2]), "=&r"(x[3]), "=&r"(x[4]), "=&r"(x[5])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]));
#elif defined(TOVRIK_CARRY_ROWS)
  u32 cf, w = 0, a0 = a[0], a1 = a[1], a2 = a[2];
  // The cross products, then doubled by a shift.
  u32 x1 = mad_row(a0, a1, 0, &w);
  u32 x2 = mad_row(a0, a2, 0, &w);
  u32 x3 = w;
  w = 0;
  x3 = mad_row(a1, a2, x3, &w);
  u32 x4 = w;
  u32 x5 = x4 >> 31;
  x4 = funnel_l(x3, x4, 1);
  x3 = funnel_l(x2, x3, 1);
  x2 = funnel_l(x1, x2, 1);
  x1 <<= 1;
  // The squares on the diagonal.
  u64 d0 = mul_wide(a0, a0), d1 = mul_wide(a1, a1), d2 = mul_wide(a2, a2);
  u32 x0 = (u32)d0;
  x1 = cc_add_cc(x1, (u32)(d0 >> 32), &cf);
  x2 = cc_addc_cc(x2, (u32)d1, &cf);
  x3 = cc_addc_cc(x3, (u32)(d1 >> 32), &cf);
  x4 = cc_addc_cc(x4, (u32)d2, &cf);
  x5 = cc_addc(x5, (u32)(d2 >> 32), cf);
  x[0] = x0;
  x[1] = x1;
  x[2] = x2;
  x[3] = x3;
  x[4] = x4;
  x[5] = x5;
#else
  u32 cf, a0 = a[0], a1 = a[1], a2 = a[2];
  u32 x1 = cc_mul_lo(a0, a1);
  u32 x2 = cc_mul_hi(a0, a1);
  u32 x3 = cc_mul_lo(a1, a2);
  u32 x4 = cc_mul_hi(a1, a2);
  x2 = cc_mad_lo_cc(a0, a2, x2, &cf);
  x3 = cc_madc_hi_cc(a0, a2, x3, &cf);
  x4 = cc_addc(x4, 0, cf);
  x1 = cc_add_cc(x1, x1, &cf);
  x2 = cc_addc_cc(x2, x2, &cf);
  x3 = cc_addc_cc(x3, x3, &cf);
  x4 = cc_addc_cc(x4, x4, &cf);
  u32 x5 = cc_addc(0, 0, cf);
  u32 x0 = cc_mul_lo(a0, a0);
  x1 = cc_mad_hi_cc(a0, a0, x1, &cf);
  x2 = cc_madc_lo_cc(a1, a1, x2, &cf);
  x3 = cc_madc_hi_cc(a1, a1, x3, &cf);
  x4 = cc_madc_lo_cc(a2, a2, x4, &cf);
  x5 = cc_madc_hi(a2, a2, x5, cf);
  x[0] = x0;
  x[1] = x1;
  x[2] = x2;
  x[3] = x3;
  x[4] = x4;
  x[5] = x5;
#endif
}

// h = floor(a b / 2^96), the upper half of the exact 3 x 3-limb product, row
// by row (a0 b, a1 b 2^32, a2 b 2^64); the lowest product word lo(a0 b0)
// carries into nothing and is left out. Limbs 1 and 2 of the product, needed
// only for their carries, are registers of the block (p1, p2).
#define CARRY_PTX_MUL_3X3_HIGH         \
  "{\n\t"                              \
  ".reg .u32 p1, p2;\n\t"              \
  "mul.lo.u32 p1, %3, %7;\n\t"         \
  "mul.lo.u32 p2, %3, %8;\n\t"         \
  "mad.hi.cc.u32 p1, %3, %6, p1;\n\t"  \
  "madc.hi.cc.u32 p2, %3, %7, p2;\n\t" \
  "madc.hi.u32 %0, %3, %8, 0;\n\t"     \
  "mad.lo.cc.u32 p1, %4, %6, p1;\n\t"  \
  "madc.lo.cc.u32 p2, %4, %7, p2;\n\t" \
  "madc.lo.cc.u32 %0, %4, %8, %0;\n\t" \
  "addc.u32 %1, 0, 0;\n\t"             \
  "mad.hi.cc.u32 p2, %4, %6, p2;\n\t"  \
  "madc.hi.cc.u32 %0, %4, %7, %0;\n\t" \
  "madc.hi.u32 %1, %4, %8, %1;\n\t"    \
  "mad.lo.cc.u32 p2, %5, %6, p2;\n\t"  \
  "madc.lo.cc.u32 %0, %5, %7, %0;\n\t" \
  "madc.lo.cc.u32 %1, %5, %8, %1;\n\t" \
  "addc.u32 %2, 0, 0;\n\t"             \
  "mad.hi.cc.u32 %0, %5, %6, %0;\n\t"  \
  "madc.hi.cc.u32 %1, %5, %7, %1;\n\t" \
  "madc.hi.u32 %2, %5, %8, %2;\n\t"    \
  "}"
TF_HD void mul_3x3_high(u32 h[3], const u32 a[3], const u32 b[3]) {
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_MUL_3X3_HIGH
      : "=&r"(h[0]), "=&r"(h[1]), "=&r"(h[2])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
#elif defined(TOVRIK_CARRY_ROWS)
  u32 w = 0, a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
  (void)mad_row(a0, b0, 0, &w);
  u32 p1 = mad_row(a0, b1, 0, &w);
  u32 p2 = mad_row(a0, b2, 0, &w);
  u32 p3 = w;
  w = 0;
  (void)mad_row(a1, b0, p1, &w);
  p2 = mad_row(a1, b1, p2, &w);
  p3 = mad_row(a1, b2, p3, &w);
  u32 p4 = w;
  w = 0;
  (void)mad_row(a2, b0, p2, &w);
  p3 = mad_row(a2, b1, p3, &w);
  p4 = mad_row(a2, b2, p4, &w);
  h[0] = p3;
  h[1] = p4;
  h[2] = w;
#else
  u32 p1, p2, cf, a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
  p1 = cc_mul_lo(a0, b1);
  p2 = cc_mul_lo(a0, b2);
  p1 = cc_mad_hi_cc(a0, b0, p1, &cf);
  p2 = cc_madc_hi_cc(a0, b1, p2, &cf);
  u32 p3 = cc_madc_hi(a0, b2, 0, cf);
  p1 = cc_mad_lo_cc(a1, b0, p1, &cf);
  p2 = cc_madc_lo_cc(a1, b1, p2, &cf);
  p3 = cc_madc_lo_cc(a1, b2, p3, &cf);
  u32 p4 = cc_addc(0, 0, cf);
  p2 = cc_mad_hi_cc(a1, b0, p2, &cf);
  p3 = cc_madc_hi_cc(a1, b1, p3, &cf);
  p4 = cc_madc_hi(a1, b2, p4, cf);
  p2 = cc_mad_lo_cc(a2, b0, p2, &cf);
  p3 = cc_madc_lo_cc(a2, b1, p3, &cf);
  p4 = cc_madc_lo_cc(a2, b2, p4, &cf);
  u32 p5 = cc_addc(0, 0, cf);
  p3 = cc_mad_hi_cc(a2, b0, p3, &cf);
  p4 = cc_madc_hi_cc(a2, b1, p4, &cf);
  p5 = cc_madc_hi(a2, b2, p5, cf);
  h[0] = p3;
  h[1] = p4;
  h[2] = p5;
#endif
}

// l = a b mod 2^96, the lower half of the product.
#define CARRY_PTX_MUL_3X3_LOW         \
  "mul.lo.u32 %0, %3, %6;\n\t"        \
  "mul.hi.u32 %1, %3, %6;\n\t"        \
  "mul.lo.u32 %2, %3, %8;\n\t"        \
  "mad.lo.cc.u32 %1, %3, %7, %1;\n\t" \
  "madc.hi.u32 %2, %3, %7, %2;\n\t"   \
  "mad.lo.cc.u32 %1, %4, %6, %1;\n\t" \
  "madc.hi.u32 %2, %4, %6, %2;\n\t"   \
  "mad.lo.u32 %2, %4, %7, %2;\n\t"    \
  "mad.lo.u32 %2, %5, %6, %2;"
TF_HD void mul_3x3_low(u32 l[3], const u32 a[3], const u32 b[3]) {
#ifdef __CUDA_ARCH__
  asm(CARRY_PTX_MUL_3X3_LOW
      : "=&r"(l[0]), "=&r"(l[1]), "=&r"(l[2])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
#elif defined(TOVRIK_CARRY_ROWS)
  u32 w = 0, a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
  u32 l0 = mad_row(a0, b0, 0, &w);
  u32 l1 = mad_row(a0, b1, 0, &w);
  u32 l2 = a0 * b2 + w;
  w = 0;
  l1 = mad_row(a1, b0, l1, &w);
  l2 += a1 * b1 + a2 * b0 + w;
  l[0] = l0;
  l[1] = l1;
  l[2] = l2;
#else
  u32 cf, a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
  u32 l0 = cc_mul_lo(a0, b0);
  u32 l1 = cc_mul_hi(a0, b0);
  u32 l2 = cc_mul_lo(a0, b2);
  l1 = cc_mad_lo_cc(a0, b1, l1, &cf);
  l2 = cc_madc_hi(a0, b1, l2, cf);
  l1 = cc_mad_lo_cc(a1, b0, l1, &cf);
  l2 = cc_madc_hi(a1, b0, l2, cf);
  l2 = cc_mad_lo(a1, b1, l2);
  l2 = cc_mad_lo(a2, b0, l2);
  l[0] = l0;
  l[1] = l1;
  l[2] = l2;
#endif
}

#endif
