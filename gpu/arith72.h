// Arithmetic modulo q < 2^72 in 24-bit limbs, for the 24-bit kernel: limb
// products are 24 x 24 bits (the GPU's mul24 and mul24.hi), and limb sums
// keep 8 bits of headroom in each 32-bit word, so carries are resolved once
// per product rather than once per addition.
//
// As with 32-bit limbs, the modulus is normalised (q' = q << s with bit 71
// set) and the residue is carried scaled by 2^s; reductions are float long
// divisions with a single-precision reciprocal of q' (one IEEE division per
// candidate), whose digit estimates never exceed the true digits.
#ifndef TOVRIK_ARITH72_H
#define TOVRIK_ARITH72_H

#include "gpu/arith96.h"  // candidate96
#include "gpu/kernel_types.h"

typedef struct mod72 {
  u32 q[3];   // q', normalised: bit 71 set
  int shift;  // s, q' = q << s
  float inv;  // about 2^48 / q'
} mod72;

TF_HD void mod72_setup(mod72 *m, const u32 q[3]) {
  int s;
  if (q[2] != 0)
    s = clz32(q[2]) - 8;
  else if (q[1] != 0)
    s = 24 + clz32(q[1]) - 8;
  else
    s = 48 + clz32(q[0]) - 8;
  u32 a = q[0], b = q[1], c = q[2];
  if (s >= 48) {
    c = a;
    b = 0;
    a = 0;
  } else if (s >= 24) {
    c = b;
    b = a;
    a = 0;
  }
  int t = s % 24;
  if (t != 0) {
    c = ((c << t) | (b >> (24 - t))) & LIMB24_MASK;
    b = ((b << t) | (a >> (24 - t))) & LIMB24_MASK;
    a = (a << t) & LIMB24_MASK;
  }
  m->q[0] = a;
  m->q[1] = b;
  m->q[2] = c;
  m->shift = s;
  float top = f_add(f_from_u32(c), f_mul(f_from_u32(b), TWO_M24_F));
  m->inv = f_div(1.0f, top);
}

// r >= q' for a four-limb r.
TF_HD int ge_q72(const u32 r[4], const u32 q[3]) {
  if (r[3] != 0) return 1;
  if (r[2] != q[2]) return r[2] > q[2];
  if (r[1] != q[1]) return r[1] > q[1];
  return r[0] >= q[0];
}

TF_HD void sub_q72(u32 r[4], const u32 q[3]) {
  u32 t = r[0] - q[0];
  r[0] = t & LIMB24_MASK;
  t = r[1] - q[1] - (t >> 31);
  r[1] = t & LIMB24_MASK;
  t = r[2] - q[2] - (t >> 31);
  r[2] = t & LIMB24_MASK;
  r[3] = r[3] - (t >> 31);
}

// R -= d * q' * 2^(24 j) on limbs j .. j+4; the result is not negative.
// d < 2^28.
TF_HD void sub_mul_shifted72(u32 *R, int j, u32 d, const u32 q[3]) {
  u64 p = 0;
  u32 borrow = 0;
  for (int i = 0; i < 3; i++) {
    p += mul_wide(d, q[i]);
    u32 t = R[j + i] - ((u32)p & LIMB24_MASK) - borrow;
    R[j + i] = t & LIMB24_MASK;
    borrow = t >> 31;
    p >>= 24;
  }
  u32 t = R[j + 3] - ((u32)p & LIMB24_MASK) - borrow;
  R[j + 3] = t & LIMB24_MASK;
  borrow = t >> 31;
  R[j + 4] = R[j + 4] - (u32)(p >> 24) - borrow;
}

// A digit estimate from the window W = R[j+4] 2^48 + R[j+3] 2^24 + R[j+2]:
// at most the true digit floor(X), X = R / (q' 2^(24 j)), and short of it by
// less than 1.375 2^-20 X + 1 + 2^-23.
//
// The bound: 24-bit limbs convert exactly, so with u = 2^-24 the float W
// takes two rounded steps (the additions), top = q'[2] + q'[1] 2^-24 one,
// and the reciprocal, the product and the scaling one each: the estimate is
// (W / top) (1 + e) ESTIMATE_SHRINK_F with |e| < 6.01 u = 1.51 2^-22. The
// words left out: W 2^(24(j+2)) <= R < (W + 1) 2^(24(j+2)) and
// top 2^48 <= q' < top 2^48 (1 + 2^-47) (top >= 2^23), so
// X - 2^-23 <= W / top < X (1 + 2^-47). The estimate is below
// X (1 + 2^-47)(1 + 1.51 2^-22)(1 - 2^-20) < X and above
// (X - 2^-23)(1 - 1.375 2^-20).
TF_HD u32 fld_digit72(const mod72 *m, u32 w2, u32 w1, u32 w0) {
  float u =
      f_add(f_add(f_mul(f_from_u32(w2), TWO_P24_F * TWO_P24_F), f_mul(f_from_u32(w1), TWO_P24_F)),
            f_from_u32(w0));
  return f_to_u32_rz(f_mul(f_mul(u, m->inv), ESTIMATE_SHRINK_F));
}

// The two digits of position j of the long division: R (limbs j .. j+4)
// below 3 q' 2^(24(j+1)) before, below 3 q' 2^(24 j) after. With
// X = R / (q' 2^(24 j)) < 3 2^24 the first digit is at most floor(X) < 2^26
// (sub_mul_shifted72 takes up to 2^28) and leaves X1 = X - d below
// 1 + 1.375 2^-20 X + 1 + 2^-23 < 68.01 (fld_digit72's shortfall plus the
// fraction), the second leaves below 2 + 1.375 2^-20 68.01 + 2^-23 < 2.0001.
// The first position of a reduction meets the same entry bound: R < 2^(24 n)
// and q' >= 2^71 give X < 2^25 < 3 2^24 at j = n - 4.
TF_HD void fld_position72(const mod72 *m, u32 *R, int j) {
  for (int pass = 0; pass < 2; pass++) {
    u32 d = fld_digit72(m, R[j + 4], R[j + 3], R[j + 2]);
    if (d != 0) sub_mul_shifted72(R, j, d, m->q);
  }
}

// R (n limbs of 24 bits, n >= 4, plus one spare limb R[n] = 0) modulo q';
// the remainder ends in R[0..3], below q'.
TF_HD void fld_reduce72(const mod72 *m, u32 *R, int n) {
  for (int j = n - 4; j >= 0; j--) fld_position72(m, R, j);
  while (ge_q72(R, m->q)) sub_q72(R, m->q);
}

// x = a^2 in six 24-bit limbs.
TF_HD void square72(const u32 a[3], u32 x[6]) {
  u32 l00, h00, l01, h01, l02, h02, l11, h11, l12, h12, l22, h22;
  mul24_split(a[0], a[0], &l00, &h00);
  mul24_split(a[0], a[1], &l01, &h01);
  mul24_split(a[0], a[2], &l02, &h02);
  mul24_split(a[1], a[1], &l11, &h11);
  mul24_split(a[1], a[2], &l12, &h12);
  mul24_split(a[2], a[2], &l22, &h22);
  u32 s0 = l00;
  u32 s1 = h00 + 2 * l01;
  u32 s2 = 2 * h01 + 2 * l02 + l11;
  u32 s3 = 2 * h02 + h11 + 2 * l12;
  u32 s4 = 2 * h12 + l22;
  u32 s5 = h22;
  x[0] = s0;
  x[1] = s1 & LIMB24_MASK;
  s2 += s1 >> 24;
  x[2] = s2 & LIMB24_MASK;
  s3 += s2 >> 24;
  x[3] = s3 & LIMB24_MASK;
  s4 += s3 >> 24;
  x[4] = s4 & LIMB24_MASK;
  s5 += s4 >> 24;
  x[5] = s5;
}

// x >>= s for six 24-bit limbs, 0 <= s < 72: first every limb shifted by
// b = s mod 24 with the bits of the limb above, then the limbs moved down by
// w = s / 24 (0, 1 or 2) with selects. Every index is a constant, so x stays
// in registers: an index computed at run time (x[i + w]) puts the array in
// the GPU's local memory, and in the device-sieve twin of the 24-bit kernel
// ptxas did so inside the exponentiation loop. (The select for b = 0 is not
// needed for limbs below 2^24, but without it ptxas gives a longer step.)
TF_HD void shr144(u32 x[6], int s) {
  int w = s / 24;
  u32 b = (u32)(s % 24);
  u32 y[6];
  for (int i = 0; i < 6; i++) {
    u32 hi = i + 1 < 6 ? x[i + 1] : 0;
    y[i] = b == 0 ? x[i] : ((x[i] >> b) | (hi << (24 - b))) & LIMB24_MASK;
  }
  for (int i = 0; i < 6; i++) {
    u32 y1 = i + 1 < 6 ? y[i + 1] : 0, y2 = i + 2 < 6 ? y[i + 2] : 0;
    x[i] = w == 0 ? y[i] : w == 1 ? y1 : y2;
  }
}

TF_HD void double_mod72(u32 r[3], const u32 q[3]) {
  u32 t[4];
  t[3] = r[2] >> 23;
  t[2] = ((r[2] << 1) | (r[1] >> 23)) & LIMB24_MASK;
  t[1] = ((r[1] << 1) | (r[0] >> 23)) & LIMB24_MASK;
  t[0] = (r[0] << 1) & LIMB24_MASK;
  if (ge_q72(t, q)) sub_q72(t, q);
  r[0] = t[0];
  r[1] = t[1];
  r[2] = t[2];
}

// The exponent of a start power 2^e given as six 24-bit limbs.
TF_HD int start_exponent72(const int144 *p) {
  const u32 w[6] = {p->d0, p->d1, p->d2, p->d3, p->d4, p->d5};
  for (int i = 0; i < 6; i++) {
    if (w[i] != 0) return 24 * i + 31 - clz32(w[i]);
  }
  return 0;
}

// 2^exp mod q for q = 2 k exp + 1 below 2^72: the residue unnormalised in
// three 24-bit limbs, and q itself in qout.
TF_HD void pow2_mod72(u32 exp, u64 k, int exp_low_bits, int e, u32 res[3], u32 qout[3]) {
  // q in 32-bit limbs, then repacked into 24-bit ones.
  u32 w[3];
  candidate96(exp, k, w);
  u32 q[3] = {w[0] & LIMB24_MASK, ((w[0] >> 24) | (w[1] << 8)) & LIMB24_MASK,
              ((w[1] >> 16) | (w[2] << 16)) & LIMB24_MASK};
  qout[0] = q[0];
  qout[1] = q[1];
  qout[2] = q[2];
  mod72 m;
  mod72_setup(&m, q);
  // r' = 2^(e + s) mod q'; e + s < 216 fits nine limbs. The limb of the bit
  // is picked by compares and the division always runs on all nine (the
  // positions above the bit find the digit 0): with an index or a limb count
  // computed at run time R would live in local memory.
  u32 R[10];
  int bit = e + m.shift;
  for (int i = 0; i < 10; i++) R[i] = i == bit / 24 ? 1u << (bit % 24) : 0;
  fld_reduce72(&m, R, 9);
  u32 r[3] = {R[0], R[1], R[2]};
  for (int j = exp_low_bits - 1; j >= 0; j--) {
    u32 x[7];
    square72(r, x);
    shr144(x, m.shift);
    x[6] = 0;
    fld_reduce72(&m, x, 6);
    r[0] = x[0];
    r[1] = x[1];
    r[2] = x[2];
    if ((exp >> j) & 1) double_mod72(r, m.q);
  }
  u32 x[6] = {r[0], r[1], r[2], 0, 0, 0};
  shr144(x, m.shift);
  res[0] = x[0];
  res[1] = x[1];
  res[2] = x[2];
}

// The residue of zebul_71.
TF_HD void arith72_residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
  pow2_mod72(exp, k, exp_low_bits, e, r, q);
}

#endif
