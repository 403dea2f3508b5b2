// Montgomery arithmetic modulo an odd q < 2^96 in 32-bit limbs, R = 2^96,
// for the kernels "75bit_mul32" and "95bit_mul32".
//
// A squaring step is a 3-limb square and a 3-round Montgomery reduction,
// with no shifts and one conditional subtraction; the residue stays in
// Montgomery form a R mod q through the whole exponentiation. Only the
// start value 2^e R mod q needs a true division: the float long division
// of the normalised modulus gives it, with one IEEE single-precision
// division per candidate.
#ifndef TOVRIK_MONTGOMERY96_H
#define TOVRIK_MONTGOMERY96_H

#include "gpu/arith96.h"

// -q^-1 mod 2^32 for odd q0: Newton's iteration doubles the correct low
// bits each step, from 3 correct bits (q0 * q0 = 1 mod 8).
TF_HD u32 montgomery_inverse(u32 q0) {
  u32 inv = q0;
  for (int i = 0; i < 4; i++) inv *= 2 - q0 * inv;
  return 0u - inv;
}

// One reduction round: T += m q 2^(32 i), m chosen so that limb i becomes 0.
TF_HD void montgomery_round(u32 T[7], int i, const u32 q[3], u32 qinv) {
  u32 m = T[i] * qinv;
  u64 c = mul_wide(m, q[0]) + T[i];
  c = (c >> 32) + mul_wide(m, q[1]) + T[i + 1];
  T[i + 1] = (u32)c;
  c = (c >> 32) + mul_wide(m, q[2]) + T[i + 2];
  T[i + 2] = (u32)c;
  c = (c >> 32) + T[i + 3];
  T[i + 3] = (u32)c;
  for (int j = i + 4; j < 7; j++) {
    c = (c >> 32) + T[j];
    T[j] = (u32)c;
  }
}

// r = T R^-1 mod q for T < q R (T[6] = 0 on entry).
TF_HD void montgomery_reduce(u32 T[7], const u32 q[3], u32 qinv, u32 r[3]) {
  montgomery_round(T, 0, q, qinv);
  montgomery_round(T, 1, q, qinv);
  montgomery_round(T, 2, q, qinv);
  // T / R < 2q.
  u32 t[4] = {T[3], T[4], T[5], T[6]};
  if (ge_q(t, q)) sub_q(t, q);
  r[0] = t[0];
  r[1] = t[1];
  r[2] = t[2];
}

// 2^exp mod q for q = 2 k exp + 1 below 2^96, from the start power 2^e: the
// residue unnormalised in res, q itself in qout.
TF_HD void pow2_mod96_montgomery(u32 exp, u64 k, int exp_low_bits, int e, u32 res[3], u32 qout[3]) {
  u32 q[3];
  candidate96(exp, k, q);
  qout[0] = q[0];
  qout[1] = q[1];
  qout[2] = q[2];
  u32 qinv = montgomery_inverse(q[0]);

  // a = 2^e R mod q = (2^(e + 96 + s) mod q') >> s.
  mod96 m;
  mod96_normalise(&m, q);
  mod96_setup_float(&m);
  int bit = e + 96 + m.shift;
  u32 R[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  R[bit >> 5] = 1u << (bit & 31);
  int n = (bit >> 5) + 1;
  fld_reduce(&m, R, n < 4 ? 4 : n, 0);
  u32 x[6] = {R[0], R[1], R[2], 0, 0, 0};
  shr192(x, m.shift);
  u32 a[3] = {x[0], x[1], x[2]};

  for (int j = exp_low_bits - 1; j >= 0; j--) {
    u32 T[7];
    square96(a, T);
    T[6] = 0;
    montgomery_reduce(T, q, qinv, a);
    if ((exp >> j) & 1) double_mod(a, q);
  }
  // Out of Montgomery form: a R^-1.
  u32 T[7] = {a[0], a[1], a[2], 0, 0, 0, 0};
  montgomery_reduce(T, q, qinv, res);
}

#endif
