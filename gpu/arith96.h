// Arithmetic modulo q < 2^96 in 32-bit limbs, for the four 32-bit kernels.
//
// Every modulus is normalised first: q' = q << s with bit 95 set, and the
// whole exponentiation runs on r' = r << s, the residue scaled the same way.
// Squaring r' gives r^2 << 2s; shifted right by s that is exactly r^2 << s,
// and its residue modulo q' is (r^2 mod q) << s again. So every step works
// with a modulus of a fixed size, whatever the size of q, and quotient
// estimates never lose precision to a small top limb.
//
// Two reductions share this frame:
// - float long division: quotient digits from the top window of the
//   remainder times a single-precision reciprocal 1/q' (one IEEE division
//   per candidate), each estimate scaled down so that it never exceeds the
//   true digit; two estimates per 32-bit position bring the remainder below
//   3 q' at that position;
// - Barrett: with mu = floor(2^192 / q'), the quotient estimate
//   floor(floor(x / 2^95) * mu / 2^97) is at most 2 below the true one for
//   every x < 2^192.
#ifndef TOVRIK_ARITH96_H
#define TOVRIK_ARITH96_H

#include "gpu/arith_common.h"
#include "gpu/kernel_types.h"

struct mod96 {
  u32 q[3];   // q', normalised: bit 95 set
  int shift;  // s, q' = q << s
  float inv;  // about 2^64 / q', for the float long division
  u32 mu[3];  // floor(2^192 / q') - 2^96, for Barrett
};

TF_HD int mod96_normalise(mod96 *m, const u32 q[3]) {
  int s;
  if (q[2] != 0)
    s = clz32(q[2]);
  else if (q[1] != 0)
    s = 32 + clz32(q[1]);
  else
    s = 64 + clz32(q[0]);
  u32 a = q[0], b = q[1], c = q[2];
  if (s >= 64) {
    c = a;
    b = 0;
    a = 0;
  } else if (s >= 32) {
    c = b;
    b = a;
    a = 0;
  }
  int t = s & 31;
  if (t != 0) {
    c = (c << t) | (b >> (32 - t));
    b = (b << t) | (a >> (32 - t));
    a <<= t;
  }
  m->q[0] = a;
  m->q[1] = b;
  m->q[2] = c;
  m->shift = s;
  return s;
}

// One IEEE single-precision division per modulus.
TF_HD void mod96_setup_float(mod96 *m) {
  float top = f_add(f_from_u32(m->q[2]), f_mul(f_from_u32(m->q[1]), TWO_M32_F));
  m->inv = f_div(1.0f, top);
}

// r >= q' for a four-limb r.
TF_HD int ge_q(const u32 r[4], const u32 q[3]) {
  if (r[3] != 0) return 1;
  if (r[2] != q[2]) return r[2] > q[2];
  if (r[1] != q[1]) return r[1] > q[1];
  return r[0] >= q[0];
}

TF_HD void sub_q(u32 r[4], const u32 q[3]) {
  u64 t = (u64)r[0] - q[0];
  r[0] = (u32)t;
  t = (u64)r[1] - q[1] - (u32)(t >> 63);
  r[1] = (u32)t;
  t = (u64)r[2] - q[2] - (u32)(t >> 63);
  r[2] = (u32)t;
  r[3] = r[3] - (u32)(t >> 63);
}

// R -= d * q' * 2^(32 j); R has limbs j .. j+4, and the result is not
// negative. d < 2^35.
TF_HD void sub_mul_shifted(u32 *R, int j, u64 d, const u32 q[3]) {
  u32 d0 = (u32)d, d1 = (u32)(d >> 32);
  // p = d * q' in five limbs.
  u64 t = mul_wide(d0, q[0]);
  u32 p0 = (u32)t;
  t = (t >> 32) + mul_wide(d0, q[1]);
  u64 s = (u64)(u32)t + mul_wide(d1, q[0]);
  u32 p1 = (u32)s;
  t = (t >> 32) + (s >> 32) + mul_wide(d0, q[2]);
  s = (u64)(u32)t + mul_wide(d1, q[1]);
  u32 p2 = (u32)s;
  t = (t >> 32) + (s >> 32) + mul_wide(d1, q[2]);
  u32 p3 = (u32)t;
  u32 p4 = (u32)(t >> 32);
  u64 b = (u64)R[j] - p0;
  R[j] = (u32)b;
  b = (u64)R[j + 1] - p1 - (u32)(b >> 63);
  R[j + 1] = (u32)b;
  b = (u64)R[j + 2] - p2 - (u32)(b >> 63);
  R[j + 2] = (u32)b;
  b = (u64)R[j + 3] - p3 - (u32)(b >> 63);
  R[j + 3] = (u32)b;
  R[j + 4] = R[j + 4] - p4 - (u32)(b >> 63);
}

// A digit estimate from the window R[j+4], R[j+3], R[j+2]: at most the true
// digit floor(R / (q' 2^(32 j))), and short of it by at most
// digit * 2^-20 + 2 (the float steps are accurate to about 2^-21).
TF_HD u64 fld_digit(const mod96 *m, u32 w2, u32 w1, u32 w0) {
  float u =
      f_add(f_add(f_mul(f_from_u32(w2), TWO_P32_F * TWO_P32_F), f_mul(f_from_u32(w1), TWO_P32_F)),
            f_from_u32(w0));
  float d = f_mul(f_mul(u, m->inv), ESTIMATE_SHRINK_F);
  return float_to_u64_rz(d);
}

// R (n limbs, n >= 4, plus one spare limb R[n] = 0) modulo q'; the
// remainder ends in R[0..3] below q'. With quotient != 0 the quotient is
// accumulated there (n - 2 limbs, zeroed by the caller).
TF_HD void fld_reduce(const mod96 *m, u32 *R, int n, u32 *quotient) {
  for (int j = n - 4; j >= 0; j--) {
    for (int pass = 0; pass < 2; pass++) {
      u64 d = fld_digit(m, R[j + 4], R[j + 3], R[j + 2]);
      if (d == 0) continue;
      sub_mul_shifted(R, j, d, m->q);
      if (quotient != 0) {
        u64 t = (u64)quotient[j] + (u32)d;
        quotient[j] = (u32)t;
        t = (t >> 32) + quotient[j + 1] + (u32)(d >> 32);
        quotient[j + 1] = (u32)t;
        for (int i = j + 2; i < n - 2 && (t >> 32) != 0; i++) {
          t = (t >> 32) + quotient[i];
          quotient[i] = (u32)t;
        }
      }
    }
  }
  while (ge_q(R, m->q)) {
    sub_q(R, m->q);
    if (quotient != 0) {
      for (int i = 0; i < n - 2; i++) {
        if (++quotient[i] != 0) break;
      }
    }
  }
}

// mu = floor(2^192 / q') - 2^96 by the float long division.
TF_HD void mod96_setup_mu_float(mod96 *m) {
  u32 R[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  u32 quotient[5] = {0, 0, 0, 0, 0};
  fld_reduce(m, R, 7, quotient);
  m->mu[0] = quotient[0];
  m->mu[1] = quotient[1];
  m->mu[2] = quotient[2];
}

// mu = floor(2^192 / q') - 2^96 by schoolbook division with integer digit
// estimates: with the divisor's top bit set, floor(top 64 bits / q'[2]) is
// at most 2 above the true digit.
TF_HD void mod96_setup_mu_integer(mod96 *m) {
  const u32 *q = m->q;
  // R = 2^192 - 2^96 q', the remainder after the leading quotient digit 1.
  u32 R[7];
  R[0] = R[1] = R[2] = 0;
  u64 t = (u64)0 - q[0];
  R[3] = (u32)t;
  t = (u64)0 - q[1] - (u32)(t >> 63);
  R[4] = (u32)t;
  t = (u64)0 - q[2] - (u32)(t >> 63);
  R[5] = (u32)t;
  R[6] = 0;
  for (int j = 2; j >= 0; j--) {
    u64 top = ((u64)R[j + 3] << 32) | R[j + 2];
    u64 d = top / q[2];
    if (d > 0xFFFFFFFFull) d = 0xFFFFFFFFull;
    // R -= d q' 2^(32 j) on limbs j .. j+3, tracking the sign.
    u64 p = 0, b = 0;
    for (int i = 0; i < 3; i++) {
      p += mul_wide((u32)d, q[i]);
      u64 x = (u64)R[j + i] - (u32)p - b;
      R[j + i] = (u32)x;
      b = (x >> 63);
      p >>= 32;
    }
    u64 x = (u64)R[j + 3] - (u32)p - b;
    R[j + 3] = (u32)x;
    int negative = (int)(x >> 63);
    while (negative) {
      d--;
      u64 c = 0;
      for (int i = 0; i < 3; i++) {
        c += (u64)R[j + i] + q[i];
        R[j + i] = (u32)c;
        c >>= 32;
      }
      u64 y = (u64)R[j + 3] + c;
      R[j + 3] = (u32)y;
      negative = (y >> 32) == 0;  // no carry out: still below zero
    }
    m->mu[j] = (u32)d;
  }
}

// x = a^2, six limbs.
TF_HD void square96(const u32 a[3], u32 x[6]) {
  u64 a0a1 = mul_wide(a[0], a[1]), a0a2 = mul_wide(a[0], a[2]), a1a2 = mul_wide(a[1], a[2]);
  u64 t = mul_wide(a[0], a[0]);
  x[0] = (u32)t;
  // limb 1: 2 a0a1
  u64 c = (t >> 32) + ((u64)(u32)a0a1 << 1);
  x[1] = (u32)c;
  // limb 2: 2 a0a1.hi + 2 a0a2.lo + a1^2.lo
  u64 a1a1 = mul_wide(a[1], a[1]);
  c = (c >> 32) + ((a0a1 >> 32) << 1) + ((u64)(u32)a0a2 << 1) + (u32)a1a1;
  x[2] = (u32)c;
  // limb 3: 2 a0a2.hi + 2 a1a2.lo + a1^2.hi
  c = (c >> 32) + ((a0a2 >> 32) << 1) + ((u64)(u32)a1a2 << 1) + (a1a1 >> 32);
  x[3] = (u32)c;
  // limb 4: 2 a1a2.hi + a2^2.lo
  u64 a2a2 = mul_wide(a[2], a[2]);
  c = (c >> 32) + ((a1a2 >> 32) << 1) + (u32)a2a2;
  x[4] = (u32)c;
  x[5] = (u32)((c >> 32) + (a2a2 >> 32));
}

// x >>= s for six limbs, 0 <= s < 96.
TF_HD void shr192(u32 x[6], int s) {
  int w = s >> 5, b = s & 31;
  for (int i = 0; i < 6; i++) {
    u32 lo = i + w < 6 ? x[i + w] : 0;
    u32 hi = i + w + 1 < 6 ? x[i + w + 1] : 0;
    x[i] = b == 0 ? lo : (lo >> b) | (hi << (32 - b));
  }
}

// r = 2 r mod q', for r < q'.
TF_HD void double_mod(u32 r[3], const u32 q[3]) {
  u32 t[4];
  t[3] = r[2] >> 31;
  t[2] = (r[2] << 1) | (r[1] >> 31);
  t[1] = (r[1] << 1) | (r[0] >> 31);
  t[0] = r[0] << 1;
  if (ge_q(t, q)) sub_q(t, q);
  r[0] = t[0];
  r[1] = t[1];
  r[2] = t[2];
}

// x (six limbs, below 2^192) modulo q' by Barrett's method.
TF_HD void barrett_reduce(const mod96 *m, const u32 x[6], u32 r[3]) {
  const u32 *mu = m->mu, *q = m->q;
  // a = floor(x / 2^95): four limbs, a[3] <= 1.
  u32 a0 = (x[2] >> 31) | (x[3] << 1), a1 = (x[3] >> 31) | (x[4] << 1);
  u32 a2 = (x[4] >> 31) | (x[5] << 1), a3 = x[5] >> 31;
  // s = a * (2^96 + mu) = a * mu + a * 2^96, limbs 2 .. 6 (the lower ones
  // are not needed for the shift by 97 below, but their carries are).
  u64 p00 = mul_wide(a0, mu[0]);
  u64 c = (p00 >> 32) + (u32)mul_wide(a0, mu[1]);
  u64 p01h = mul_wide(a0, mu[1]) >> 32;
  u64 p10 = mul_wide(a1, mu[0]);
  c += (u32)p10;
  // limb 2
  u64 p02 = mul_wide(a0, mu[2]), p11 = mul_wide(a1, mu[1]), p20 = mul_wide(a2, mu[0]);
  c = (c >> 32) + p01h + (p10 >> 32) + (u32)p02 + (u32)p11 + (u32)p20;
  // limb 3
  u64 p12 = mul_wide(a1, mu[2]), p21 = mul_wide(a2, mu[1]);
  c = (c >> 32) + (p02 >> 32) + (p11 >> 32) + (p20 >> 32) + (u32)p12 + (u32)p21 + a0 +
      (a3 ? (u64)mu[0] : 0);
  u32 s3 = (u32)c;
  // limb 4
  u64 p22 = mul_wide(a2, mu[2]);
  c = (c >> 32) + (p12 >> 32) + (p21 >> 32) + (u32)p22 + a1 + (a3 ? (u64)mu[1] : 0);
  u32 s4 = (u32)c;
  // limb 5
  c = (c >> 32) + (p22 >> 32) + a2 + (a3 ? (u64)mu[2] : 0);
  u32 s5 = (u32)c;
  u32 s6 = (u32)(c >> 32) + a3;
  // b = floor(s / 2^97): four limbs, b[3] <= 1.
  u32 b0 = (s3 >> 1) | (s4 << 31), b1 = (s4 >> 1) | (s5 << 31), b2 = (s5 >> 1) | (s6 << 31);
  u32 b3 = s6 >> 1;
  // t = x - b q' modulo 2^128.
  u64 q0 = mul_wide(b0, q[0]);
  u64 v = (q0 >> 32) + (u32)mul_wide(b0, q[1]);
  u64 hi01 = mul_wide(b0, q[1]) >> 32;
  u64 q10 = mul_wide(b1, q[0]);
  v += (u32)q10;
  u32 bq1 = (u32)v;
  u64 q02 = mul_wide(b0, q[2]), q11 = mul_wide(b1, q[1]), q20 = mul_wide(b2, q[0]);
  v = (v >> 32) + hi01 + (q10 >> 32) + (u32)q02 + (u32)q11 + (u32)q20;
  u32 bq2 = (u32)v;
  v = (v >> 32) + (q02 >> 32) + (q11 >> 32) + (q20 >> 32) + (u32)(b1 * q[2]) + (u32)(b2 * q[1]) +
      (b3 ? q[0] : 0);
  u32 bq3 = (u32)v;
  u32 t[4];
  u64 d = (u64)x[0] - (u32)q0;
  t[0] = (u32)d;
  d = (u64)x[1] - bq1 - (u32)(d >> 63);
  t[1] = (u32)d;
  d = (u64)x[2] - bq2 - (u32)(d >> 63);
  t[2] = (u32)d;
  t[3] = x[3] - bq3 - (u32)(d >> 63);
  while (ge_q(t, q)) sub_q(t, q);
  r[0] = t[0];
  r[1] = t[1];
  r[2] = t[2];
}

// Reduction of six limbs below 2^192 to three below q', either way.
#define REDUCE_FLOAT 0
#define REDUCE_BARRETT 1

template <int METHOD>
TF_HD void reduce192(const mod96 *m, const u32 x[6], u32 r[3]) {
  if (METHOD == REDUCE_BARRETT) {
    barrett_reduce(m, x, r);
  } else {
    u32 R[7] = {x[0], x[1], x[2], x[3], x[4], x[5], 0};
    fld_reduce(m, R, 6, 0);
    r[0] = R[0];
    r[1] = R[1];
    r[2] = R[2];
  }
}

// r' = 2^(e + s) mod q' = (2^e mod q) << s, for e < 288.
template <int METHOD>
TF_HD void start_residue(const mod96 *m, int e, u32 r[3]) {
  int bit = e + m->shift;
  u32 x[6] = {0, 0, 0, 0, 0, 0};
  if (bit < 192) {
    x[bit >> 5] = 1u << (bit & 31);
    reduce192<METHOD>(m, x, r);
    return;
  }
  // 2^191 mod q', then shifted up by the rest (at most 96 bits, so below
  // 2^192 again) and reduced once more.
  x[5] = 0x80000000u;
  u32 y[3];
  reduce192<METHOD>(m, x, y);
  int rest = bit - 191, w = rest >> 5, b = rest & 31;
  u32 z[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (i + w < 6) z[i + w] |= y[i] << b;
    if (b != 0 && i + w + 1 < 6) z[i + w + 1] |= y[i] >> (32 - b);
  }
  reduce192<METHOD>(m, z, r);
}

// q = 2 k exp + 1 in three 32-bit limbs (q below 2^96).
TF_HD void candidate96(u32 exp, u64 k, u32 q[3]) {
  u64 lo = mul_wide((u32)k, exp);
  u64 hi = mul_wide((u32)(k >> 32), exp) + (lo >> 32);
  q[0] = ((u32)lo << 1) | 1u;
  q[1] = ((u32)hi << 1) | ((u32)lo >> 31);
  q[2] = (u32)(hi >> 31);
}

// The exponent of a start power 2^e given as six 32-bit limbs.
TF_HD int start_exponent(const int192 &p) {
  const u32 w[6] = {p.d0, p.d1, p.d2, p.d3, p.d4, p.d5};
  for (int i = 0; i < 6; i++) {
    if (w[i] != 0) return 32 * i + 31 - clz32(w[i]);
  }
  return 0;
}

// 2^exp mod q for q = 2 k exp + 1 below 2^96: start from 2^e = start_power,
// then square for each of the exp_low_bits low bits of exp and double where
// the bit is 1. The residue comes back unnormalised in res, and q itself in
// qout.
template <int METHOD, int MU_FROM_FLOAT>
TF_HD void pow2_mod96(u32 exp, u64 k, int exp_low_bits, int e, u32 res[3], u32 qout[3]) {
  u32 q[3];
  candidate96(exp, k, q);
  qout[0] = q[0];
  qout[1] = q[1];
  qout[2] = q[2];
  mod96 m;
  mod96_normalise(&m, q);
  if (METHOD == REDUCE_FLOAT || MU_FROM_FLOAT) mod96_setup_float(&m);
  if (METHOD == REDUCE_BARRETT) {
    if (MU_FROM_FLOAT)
      mod96_setup_mu_float(&m);
    else
      mod96_setup_mu_integer(&m);
  }
  u32 r[3];
  start_residue<METHOD>(&m, e, r);
  for (int j = exp_low_bits - 1; j >= 0; j--) {
    u32 x[6];
    square96(r, x);
    shr192(x, m.shift);
    reduce192<METHOD>(&m, x, r);
    if ((exp >> j) & 1) double_mod(r, m.q);
  }
  // Undo the normalisation.
  u32 x[6] = {r[0], r[1], r[2], 0, 0, 0};
  shr192(x, m.shift);
  res[0] = x[0];
  res[1] = x[1];
  res[2] = x[2];
}

#endif
