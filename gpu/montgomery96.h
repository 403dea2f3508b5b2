// Montgomery arithmetic modulo an odd q < 2^96 in 32-bit limbs, R = 2^96,
// for the kernels "75bit_mul32" and "95bit_mul32".
//
// A squaring step is a 3-limb square and three Montgomery rounds, with no
// shift and no branch; the residue stays in Montgomery form a = v R mod q
// through the whole exponentiation. Only the start value 2^e R mod q needs
// a true division: the float long division of the normalised modulus gives
// it, with one IEEE single-precision division per candidate.
//
// The two kernels differ in what q leaves room for:
// - q < 2^96 (zebul_95): a < q on entry, (a^2 + M q) / R < q^2 / R + q < 2q
//   after the rounds, one conditional subtraction brings it below q, and a 1
//   bit doubles it with a second one.
// - q < 2^93 (zebul_75, whose range ends at 2^75): the residue is kept
//   below 2q only, and a 1 bit is folded into the reduction: its last round
//   clears 31 bits instead of 32, which divides by 2^95 = R / 2, so the step
//   gives 2 a^2 R^-1. With a < 2q and M < 2^(96-bit),
//   (a^2 + M q) / 2^(96-bit) < 8 q^2 / 2^96 + q <= 2q for q <= 2^93: the
//   bound holds without any subtraction, and the step is the square, the
//   rounds and a funnel shift by the bit.
#ifndef TOVRIK_MONTGOMERY96_H
#define TOVRIK_MONTGOMERY96_H

#include "gpu/arith96.h"
#include "gpu/carry.h"

// -q^-1 mod 2^32 for odd q0: Newton's iteration doubles the correct low
// bits each step, from 3 correct bits (q0 * q0 = 1 mod 8).
TF_HD u32 montgomery_inverse(u32 q0) {
  u32 inv = q0;
  for (int i = 0; i < 4; i++) inv *= 2 - q0 * inv;
  return 0u - inv;
}

// T (six limbs t, a seventh of 0 above them) plus M q with M < R chosen so
// that the low three limbs vanish: (T + M q) / R ends in t[3..5], and its
// limb above them (the carry of the last round) is returned.
TF_HD u32 montgomery_rounds(u32 t[6], const u32 q[3], u32 qinv) {
  u32 c = montgomery_mac_3(&t[0], t[0] * qinv, q, 0);
  c = montgomery_mac_3(&t[1], t[1] * qinv, q, c);
  return montgomery_mac_3(&t[2], t[2] * qinv, q, c);
}

// a R mod q for the start value a = 2^e: 2^(e + 96 + s) mod q' for the
// normalised q' = q 2^s, shifted back by s.
TF_HD void montgomery_start(const u32 q[3], int e, u32 a[3]) {
  mod96 m;
  mod96_normalise(&m, q);
  mod96_setup_float(&m);
  u32 y[3];
  pow2_mod_fld(&m, e + 96 + m.shift, y);
  shr_96(a, y, m.shift);
}

// v = a R^-1 mod q, fully reduced, for a < 2q: (a + M q) / R < q + 1.
TF_HD void montgomery_finish(const u32 a[3], const u32 q[3], u32 qinv, u32 v[3]) {
  u32 t[6] = {a[0], a[1], a[2], 0, 0, 0};
  u32 c = montgomery_rounds(t, q, qinv);
  v[0] = t[3];
  v[1] = t[4];
  v[2] = t[5];
  csub_3(v, c, q);
}

// One step of zebul_95: a = 2^bit a^2 R^-1 mod q, a < q before and after.
TF_HD void montgomery96_step(u32 a[3], const u32 q[3], u32 qinv, u32 bit) {
  u32 t[6];
  sqr_3(t, a);
  u32 c = montgomery_rounds(t, q, qinv);
  a[0] = t[3];
  a[1] = t[4];
  a[2] = t[5];
  csub_3(a, c, q);
  double_mod_3(a, bit, q);
}

// One step of zebul_75 for q <= 2^93: a = 2^bit a^2 R^-1 mod q, a < 2q
// before and after (not fully reduced). The bit is bit 31 of the loop word
// w: the last round's factor loses its top bit with it, so that the rounds
// clear 96 - bit bits, and the funnel shift by the bit divides by 2^(96-bit).
// The value stays below 2q 2^(96-bit) <= 2^190: limb 6 and the last carry
// are 0.
TF_HD void montgomery75_step(u32 a[3], const u32 q[3], u32 qinv, u32 w) {
  u32 t[6];
  sqr_3(t, a);
  u32 c = montgomery_mac_3(&t[0], t[0] * qinv, q, 0);
  c = montgomery_mac_3(&t[1], t[1] * qinv, q, c);
  mac_3(&t[2], (t[2] * qinv) & ~(w & STEP_BITS_END), q, c);
  u32 bit = w >> 31;
  a[0] = funnel_l(t[2], t[3], bit);
  a[1] = funnel_l(t[3], t[4], bit);
  a[2] = funnel_l(t[4], t[5], bit);
}

// 2^exp mod q for q = 2 k exp + 1, from the start power 2^e: the residue in
// res, q itself in qout. lazy, a constant of the caller, selects the step of
// zebul_75 (q <= 2^93), else that of zebul_95 (any q < 2^96).
TF_HD void pow2_mod_montgomery(int lazy, u32 exp, u64 k, int exp_low_bits, int e, u32 res[3],
                               u32 qout[3]) {
  u32 q[3];
  candidate96(exp, k, q);
  qout[0] = q[0];
  qout[1] = q[1];
  qout[2] = q[2];
  u32 qinv = montgomery_inverse(q[0]);
  u32 a[3];
  montgomery_start(q, e, a);
  TF_NO_UNROLL
  for (u32 w = step_bits(exp, exp_low_bits); w != STEP_BITS_END; w <<= 1) {
    if (lazy)
      montgomery75_step(a, q, qinv, w);
    else
      montgomery96_step(a, q, qinv, w >> 31);
  }
  montgomery_finish(a, q, qinv, res);
}

// The residues of zebul_75 (q <= 2^93, the step without a subtraction) and
// zebul_95 (any q < 2^96).
TF_HD void montgomery75_residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
  pow2_mod_montgomery(1, exp, k, exp_low_bits, e, r, q);
}
TF_HD void montgomery96_residue(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {
  pow2_mod_montgomery(0, exp, k, exp_low_bits, e, r, q);
}

#endif
