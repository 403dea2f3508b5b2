// Arithmetic modulo q < 2^96 in 32-bit limbs, for the four 32-bit kernels.
//
// Moduli are normalised: q' = q << s with a fixed top bit, so that quotient
// estimates never lose precision to a small top limb.
//
// - The float long division (q' with bit 95 set): quotient digits from the
//   top window of the remainder times a single-precision reciprocal 1/q'
//   (one IEEE division per candidate), each estimate scaled down so that it
//   never exceeds the true digit; two estimates per 32-bit position bring the
//   remainder below 3 q' at that position. It gives the Montgomery kernels
//   their start value and barrett79 its mu.
// - Barrett with mu = floor(2^192 / q') (bit 95 set): barrett_reduce, whose
//   estimate floor(floor(x / 2^95) * mu / 2^97) is at most 2 below the true
//   quotient for every x < 2^192.
// - The step of the two Barrett kernels (barrett_reduce_n, further down):
//   q' normalised to bit 79 or 92, no shift per step, the doubling folded
//   into the estimate, one conditional subtraction, all of it without a
//   branch.
#ifndef TOVRIK_ARITH96_H
#define TOVRIK_ARITH96_H

#include "gpu/arith_common.h"
#include "gpu/carry.h"
#include "gpu/kernel_types.h"

typedef struct mod96 {
  u32 q[3];   // q', normalised: bit 95 set
  int shift;  // s, q' = q << s
  float inv;  // about 2^64 / q', for the float long division
  u32 mu[3];  // floor(2^192 / q') - 2^96, for Barrett
} mod96;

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

// A digit estimate from the window W = R[j+4] 2^64 + R[j+3] 2^32 + R[j+2]:
// at most the true digit floor(X), X = R / (q' 2^(32 j)), and short of it by
// less than 3 2^-21 X + 1 + 2^-31.
//
// The bound: with u = 2^-24 (round to nearest), the float W takes three
// rounded steps (the conversions, then two additions: W (1 + t), |t| <=
// (1 + u)^3 - 1), top = q'[2] + q'[1] 2^-32 two (the conversions, one
// addition), and the reciprocal, the product and the scaling one each. The
// estimate is (W / top) (1 + e) ESTIMATE_SHRINK_F with
// (1 - u)^6 / (1 + u)^2 <= 1 + e <= (1 + u)^6 / (1 - u)^2 < 1 + 8.01 u, so
// within 8 u = 2^-21 of W / top before the scaling by 1 - 2^-20. The words
// left out move W / top by little: W 2^(32(j+2)) <= R < (W + 1) 2^(32(j+2))
// and top 2^64 <= q' < top 2^64 (1 + 2^-63) (top >= 2^31), so
// X - 2^-31 <= W / top < X (1 + 2^-63). Hence the estimate is below
// X (1 + 2^-63)(1 + 2^-21 + 2^-40)(1 - 2^-20) < X, and above
// (X - 2^-31)(1 - 3 2^-21); its floor is short of floor(X) by less than
// 3 2^-21 X + 2^-31 + 1.
TF_HD u64 fld_digit(const mod96 *m, u32 w2, u32 w1, u32 w0) {
  float u =
      f_add(f_add(f_mul(f_from_u32(w2), TWO_P32_F * TWO_P32_F), f_mul(f_from_u32(w1), TWO_P32_F)),
            f_from_u32(w0));
  float d = f_mul(f_mul(u, m->inv), ESTIMATE_SHRINK_F);
  return float_to_u64_rz(d);
}

// The two digits of position j of the long division: R (limbs j .. j+4)
// below 3 q' 2^(32(j+1)) before, below 3 q' 2^(32 j) after. With
// X = R / (q' 2^(32 j)) < 3 2^32 the first digit is at most floor(X) < 2^34
// (sub_mul_shifted takes up to 2^35) and leaves X1 = X - d below
// 1 + 3 2^-21 X + 1 + 2^-31 < 18435 (fld_digit's shortfall plus the
// fraction), the second leaves below 2 + 3 2^-21 18435 + 2^-31 < 2.03. The
// first position of a reduction meets the same entry bound: R < 2^(32 n) and
// q' >= 2^95 give X < 2^33 < 3 2^32 at j = n - 4. With quotient != 0 the
// digits are added to it (n - 2 limbs).
TF_HD void fld_position(const mod96 *m, u32 *R, int j, int n, u32 *quotient) {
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

// R (n limbs, n >= 4, plus one spare limb R[n] = 0) modulo q'; the
// remainder ends in R[0..3] below q'. With quotient != 0 the quotient is
// accumulated there (n - 2 limbs, zeroed by the caller).
TF_HD void fld_reduce(const mod96 *m, u32 *R, int n, u32 *quotient) {
  for (int j = n - 4; j >= 0; j--) fld_position(m, R, j, n, quotient);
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
    if (d > (u64)0xFFFFFFFFu) d = 0xFFFFFFFFu;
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

// Reduction of six limbs below 2^192 to three below q', either way; the
// method is a constant of the caller, which the inlining folds.
#define REDUCE_FLOAT 0
#define REDUCE_BARRETT 1

TF_HD void reduce192(int method, const mod96 *m, const u32 x[6], u32 r[3]) {
  if (method == REDUCE_BARRETT) {
    barrett_reduce(m, x, r);
  } else {
    u32 R[7] = {x[0], x[1], x[2], x[3], x[4], x[5], 0};
    fld_reduce(m, R, 6, 0);
    r[0] = R[0];
    r[1] = R[1];
    r[2] = R[2];
  }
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
TF_HD int start_exponent(const int192 *p) {
  const u32 w[6] = {p->d0, p->d1, p->d2, p->d3, p->d4, p->d5};
  for (int i = 0; i < 6; i++) {
    if (w[i] != 0) return 32 * i + 31 - clz32(w[i]);
  }
  return 0;
}

// ---- words picked without a computed index ----
//
// An array indexed by a position computed at run time lives in the GPU's
// local memory; these helpers pick their words with selects instead, so that
// every value stays in registers.

// r = x >> s for three limbs, 0 <= s < 96.
TF_HD void shr_96(u32 r[3], const u32 x[3], int s) {
  u32 b = (u32)s & 31;
  int w = s >> 5;
  u32 y0 = funnel_r(x[0], x[1], b), y1 = funnel_r(x[1], x[2], b), y2 = funnel_r(x[2], 0, b);
  r[0] = w == 0 ? y0 : w == 1 ? y1 : y2;
  r[1] = w == 0 ? y1 : w == 1 ? y2 : 0;
  r[2] = w == 0 ? y2 : 0;
}

// x = r << s in six limbs, 0 <= s < 96.
TF_HD void shl_96_192(u32 x[6], const u32 r[3], int s) {
  u32 b = (u32)s & 31;
  int w = s >> 5;
  u32 y0 = funnel_l(0, r[0], b), y1 = funnel_l(r[0], r[1], b), y2 = funnel_l(r[1], r[2], b);
  u32 y3 = funnel_l(r[2], 0, b);
  x[0] = w == 0 ? y0 : 0;
  x[1] = w == 0 ? y1 : w == 1 ? y0 : 0;
  x[2] = w == 0 ? y2 : w == 1 ? y1 : y0;
  x[3] = w == 0 ? y3 : w == 1 ? y2 : y1;
  x[4] = w == 0 ? 0 : w == 1 ? y3 : y2;
  x[5] = w == 2 ? y3 : 0;
}

// 2^c in three limbs (0 <= c < 96) and in six (0 <= c < 192).
TF_HD void pow2_96(u32 x[3], int c) {
  u32 b = 1u << (c & 31);
  x[0] = (c >> 5) == 0 ? b : 0;
  x[1] = (c >> 5) == 1 ? b : 0;
  x[2] = (c >> 5) == 2 ? b : 0;
}
TF_HD void pow2_192(u32 x[6], int c) {
  u32 b = 1u << (c & 31);
  x[0] = (c >> 5) == 0 ? b : 0;
  x[1] = (c >> 5) == 1 ? b : 0;
  x[2] = (c >> 5) == 2 ? b : 0;
  x[3] = (c >> 5) == 3 ? b : 0;
  x[4] = (c >> 5) == 4 ? b : 0;
  x[5] = (c >> 5) == 5 ? b : 0;
}

// r = 2^bit r mod q for r < q and bit 0 or 1, without a branch.
TF_HD void double_mod_3(u32 r[3], u32 bit, const u32 q[3]) {
  u32 top = funnel_l(r[2], 0, bit);
  r[2] = funnel_l(r[1], r[2], bit);
  r[1] = funnel_l(r[0], r[1], bit);
  r[0] = r[0] << bit;
  csub_3(r, top, q);
}

// r = 2^E mod q' for the normalised q' of m and any E >= 0, by the float
// long division: 2^(E mod 96) is below 2^96 < 2 q' (one conditional
// subtraction), and each further factor 2^96 is one reduction of six limbs.
TF_HD void pow2_mod_fld(const mod96 *m, int E, u32 r[3]) {
  pow2_96(r, E % 96);
  csub_3(r, 0, m->q);
  for (int k = E / 96; k > 0; k--) {
    u32 R[7] = {0, 0, 0, r[0], r[1], r[2], 0};
    fld_reduce(m, R, 6, 0);
    r[0] = R[0];
    r[1] = R[1];
    r[2] = R[2];
  }
}

// ---- the Barrett step of barrett79 and barrett92 ----
//
// The modulus is normalised to a top bit N of its own: q' = q 2^s lies in
// (2^N, 2^(N+1)) for every odd q > 1 below 2^(N+1) (N = 79 for barrett79,
// 92 for barrett92, each one bit level above the kernel's range). The
// residue r' < q' is squared and reduced modulo q' as it is, with no shift
// back by s: since (2^s a) mod (2^s q) = 2^s (a mod q), r' = 2^s w gives
// r'^2 mod q' = 2^s (2^s w^2 mod q), so w follows w -> 2^s w^2 mod q. That is
// the step v -> v^2 of the true power v for w = v 2^-s mod q, the way
// Montgomery's form v R mod q follows it for R = 2^-s. Hence
// r' = 2^s (v 2^-s mod q) throughout: r' = 2^e mod q' at the start (for
// e >= s), and at the end v = r' mod q.
//
// The quotient estimate, for x' = 2^bit x with x = r'^2 < 2^(2N+2):
//   F = 2N - 94, K = 2N + 4, mu = floor(2^K / q') < 2^(N+4) <= 2^96,
//   xh = floor(x / 2^F) < 2^96 (three limbs),
//   Qe = floor(floor(xh mu / 2^96) / 2^(2 - bit)) = floor(xh mu / 2^(98 - bit)).
// For bit = 1, xh = floor(x' / 2^(F+1)), so both cases are Barrett's
// estimate with F + bit bits dropped from x' and K - F - bit from the
// product: the doubling costs nothing but the shift it chooses. Every
// truncation rounds down, so Qe <= Q = floor(x' / q'), and
//   Q - Qe < x' / 2^K + 2^(F+bit) / q' + 1 < 1/2 + 2^(N-93) + 1 <= 2
// (x' < 2^(2N+3), q' > 2^N, N <= 92): Qe is Q or Q - 1, t = x' - Qe q' is
// below 2 q' < 2^94, computed modulo 2^96 from the low limbs alone, and one
// conditional subtraction ends the step. The same holds for any x below
// 2^(2N+2) with bit = 0, which gives the start and the final values.
typedef struct barrett_mod {
  u32 q[3];   // q' = q << s, in (2^N, 2^(N+1))
  int shift;  // s
  u32 mu[3];  // floor(2^(2N+4) / q')
} barrett_mod;

// mu from floor(2^192 / q'') = 2^96 + mu'' for q'' = q' 2^(95-N), the
// modulus normalised to bit 95: floor(2^(2N+4) / q') = floor(2^(N+99) / q'')
// = floor(2^192 / q'') >> (93 - N). barrett79 gets mu'' by the float long
// division, barrett92 by integer digits.
//
// N and mu_from_float here and below are constants of the kernel's residue
// function: every caller passes literals, and the inlining folds them as it
// would fold a template's parameters (the SASS of the step is the same).
TF_HD void barrett_setup(int N, int mu_from_float, barrett_mod *b, const u32 q[3]) {
  mod96 m;
  mod96_normalise(&m, q);
  if (mu_from_float) {
    mod96_setup_float(&m);
    mod96_setup_mu_float(&m);
  } else {
    mod96_setup_mu_integer(&m);
  }
  const u32 down = (u32)(95 - N), mu_down = (u32)(93 - N);
  b->q[0] = funnel_r(m.q[0], m.q[1], down);
  b->q[1] = funnel_r(m.q[1], m.q[2], down);
  b->q[2] = m.q[2] >> down;
  b->shift = m.shift - (int)down;
  b->mu[0] = funnel_r(m.mu[0], m.mu[1], mu_down);
  b->mu[1] = funnel_r(m.mu[1], m.mu[2], mu_down);
  b->mu[2] = funnel_r(m.mu[2], 1, mu_down);
}

// Qe, the quotient estimate of x' = 2^bit x by q' (x six limbs below
// 2^(2N+2)): Q - 1 <= Qe <= Q for Q = floor(x' / q').
TF_HD void barrett_quotient(int N, const barrett_mod *b, const u32 x[6], u32 bit, u32 qe[3]) {
  const int F = 2 * N - 94, FW = F / 32;
  const u32 FB = (u32)(F % 32);
  u32 xh[3] = {funnel_r(x[FW], x[FW + 1], FB), funnel_r(x[FW + 1], x[FW + 2], FB),
               funnel_r(x[FW + 2], x[FW + 3], FB)};
  u32 h[3];
  mul_3x3_high(h, xh, b->mu);
  u32 sh = 2 - bit;
  qe[0] = funnel_r(h[0], h[1], sh);
  qe[1] = funnel_r(h[1], h[2], sh);
  qe[2] = h[2] >> sh;
}

// r = x' mod q' for x' = 2^bit x, x (six limbs) below 2^(2N+2).
TF_HD void barrett_reduce_n(int N, const barrett_mod *b, const u32 x[6], u32 bit, u32 r[3]) {
  u32 qe[3], l[3];
  barrett_quotient(N, b, x, bit, qe);
  mul_3x3_low(l, qe, b->q);
  u32 xl[3] = {x[0] << bit, funnel_l(x[0], x[1], bit), funnel_l(x[1], x[2], bit)};
  sub_3(r, xl, l);
  csub_3(r, 0, b->q);
}

// r' = 2^s (2^(e-s) mod q), the start residue: 2^e mod q' for e >= s (one
// reduction up to e = 2N + 1, doublings beyond), else 2^(e-s) mod q by
// halving 1 modulo the odd q s - e times, scaled by 2^s. Both paths build
// six limbs that one reduction follows (on the second, below q' already, it
// changes nothing): with a reduction on each path, clang (OpenCL on AMD)
// merged them into the loop and lost that the limbs above r' are 0 there,
// multiplying by those zeros in every step.
TF_HD void barrett_start(int N, const barrett_mod *b, const u32 q[3], int e, u32 r[3]) {
  const int LIMIT = 2 * N + 1;
  u32 x[6];
  if (e >= b->shift) {
    pow2_192(x, e < LIMIT ? e : LIMIT);
  } else {
    u32 h[3] = {1, 0, 0};
    for (int i = e; i < b->shift; i++) {
      u32 odd = 0u - (h[0] & 1);
      const u32 add[3] = {q[0] & odd, q[1] & odd, q[2] & odd};
      u32 c = add_3(h, h, add);
      h[0] = funnel_r(h[0], h[1], 1);
      h[1] = funnel_r(h[1], h[2], 1);
      h[2] = funnel_r(h[2], c, 1);
    }
    shl_96_192(x, h, b->shift);
  }
  barrett_reduce_n(N, b, x, 0, r);
  // Only the first path reaches e > LIMIT (s <= N).
  for (int i = LIMIT; i < e; i++) double_mod_3(r, 1, b->q);
}

// v = r' mod q = ((r' 2^s) mod q') >> s; r' 2^s < 2^(N+1+s) <= 2^(2N+1) is
// one reduction.
TF_HD void barrett_finish(int N, const barrett_mod *b, const u32 r[3], u32 v[3]) {
  u32 x[6], z[3];
  shl_96_192(x, r, b->shift);
  barrett_reduce_n(N, b, x, 0, z);
  shr_96(v, z, b->shift);
}

// 2^exp mod q for q = 2 k exp + 1 below 2^(N+1), from the start power 2^e:
// a square and a reduction per low bit of exp, the doubling of a 1 bit
// folded into the reduction. The residue comes back in res, q in qout.
TF_HD void pow2_mod_barrett(int N, int mu_from_float, u32 exp, u64 k, int exp_low_bits, int e,
                            u32 res[3], u32 qout[3]) {
  u32 q[3];
  candidate96(exp, k, q);
  qout[0] = q[0];
  qout[1] = q[1];
  qout[2] = q[2];
  barrett_mod b;
  barrett_setup(N, mu_from_float, &b, q);
  u32 r[3];
  barrett_start(N, &b, q, e, r);
  TF_NO_UNROLL
  for (u32 w = step_bits(exp, exp_low_bits); w != STEP_BITS_END; w <<= 1) {
    u32 x[6];
    sqr_3(x, r);
    barrett_reduce_n(N, &b, x, w >> 31, r);
  }
  barrett_finish(N, &b, r, res);
}

// The residues of the two Barrett kernels: the modulus normalised to bit 79
// with mu from the float long division (one IEEE division per candidate),
// and to bit 92 with mu from integer digits (no float division at all).
TF_HD void barrett79_residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
  pow2_mod_barrett(79, 1, exp, k, exp_low_bits, e, r, q);
}
TF_HD void barrett92_residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
  pow2_mod_barrett(92, 0, exp, k, exp_low_bits, e, r, q);
}

#endif
