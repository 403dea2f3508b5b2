// The arithmetic of the AVX-512 IFMA native kernel: 2^exp mod q for
// q = 2 k exp + 1 with q in two 52-bit limbs, eight candidates per vector
// (one per 64-bit lane), IFMA52_VECTORS vectors interleaved per group, and
// Montgomery squarings with R = 2^104.
//
// Why 52-bit limbs: vpmadd52luq and vpmadd52huq add the low and the high
// 52 bits of a 52 x 52-bit product to a 64-bit lane, eight lanes per
// instruction, up to two per cycle. The lanes' 12 spare bits take the
// carries of a few products, so a square and its reduction need no carry
// chain; only a normalisation at the end of the step.
//
// Every candidate a batch can hold, q < 2^97 (k < 2^64, exp < 2^32), is
// within the bounds below (which hold for every odd q < 2^100): no group
// falls back to other arithmetic and every lane is exact.
//
// Notation: x = x0 + x1 2^52 with x0 < 2^52; lo(x, y) and hi(x, y) are the
// low and the high 52 bits of the 104-bit product of x and y (the
// instructions read only the low 52 bits of x and y); M52 = 2^52 - 1;
// ninv = -q^-1 mod 2^52.
//
// ---- the step: V = (a^2 2^b) R^-1 mod q, kept lazily below 4q ----
//
// In: a < 4q < 2^102, so a0 < 2^52 and a1 < 2^50 (and 2 a1 < 2^51 is a
// valid multiplier). The square T = a^2 = t0 + t1 2^52 + t2 2^104 +
// t3 2^156:
//   t0 = lo(a0, a0)                        < 2^52
//   t1 = hi(a0, a0) + lo(a0, 2 a1)         < 2^53
//   t2 = hi(a0, 2 a1) + lo(a1, a1)         < 2^53
//   t3 = hi(a1, a1)                        < 2^48  (a1^2 < 2^100)
// Round 0: m0 = lo(t0, ninv). t0 + lo(m0, q0) is 0 mod 2^52 and below
// 2^53, so it is 0 or 2^52, and 2^52 exactly when t0 != 0 (t0 = 0 gives
// m0 = 0): its carry is min(t0, 1), no product needed.
//   t1 += min(t0, 1) + hi(m0, q0) + lo(m0, q1)     < 2^53 + 1 + 2^53 < 2^55
//   t2 += hi(m0, q1)                               < 2^53 + 2^48
// (q1 < 2^48, m0 q1 < 2^100.) Round 1: m1 = lo(t1, ninv), which reads the
// low 52 bits of t1, the ones the round clears. x = t1 + lo(m1, q0) is a
// multiple of 2^52: lo(m1, q0) = -t1 mod 2^52, so x / 2^52 is t1 >> 52
// plus 1 where t1's low 52 bits are not all 0, which is (t1 + M52) >> 52:
// an addition in place of the product. That carry is below 2^4:
//   t2 += ((t1 + M52) >> 52) + hi(m1, q0) + lo(m1, q1)   < 2^53 + 2^48 + 2^4 + 2^53 < 2^55
//   t3 += hi(m1, q1)                                     < 2^49
// The result V = t2 + t3 2^52 = (T + m q) / R with m = m0 + m1 2^52 < R, so
// V < T / R + q < 16 q^2 / R + q < 2q for q < 2^100.
// The doubling when the exponent's bit b is set: t2 and t3 added to
// themselves under a mask that is the same for every lane (no branch):
// t2 < 2^56, t3 < 2^50, the value below 4q. The normalisation a0 = t2 & M52, a1 = t3 + (t2 >> 52)
// gives valid limbs of a value below 4q again: a1 < 2^50.
// 14 IFMA and 10 other instructions per step per vector, and about 9
// register copies and loads (the accumulators that start from zero, q and
// ninv from memory): GCC 12 makes the loop of 8 vectors 276 instructions,
// no spill.
//
// ---- the end: a R^-1 mod q, fully reduced ----
//
// The two rounds with T = a (t0 = a0, t1 = a1, t2 = t3 = 0): V = (a + m q) /
// R is an integer below 4q / R + q, so V <= q for q < 2^102, and V = q
// means 0. A residue of 1 is a factor.
//
// ---- the start: 2^j R mod q = 2^(j + 104) mod q, below 3q ----
//
// Per lane, in double precision: r = 2^e with e the exponent of (double)q;
// that rounds to nearest, so 2^e <= 2q (and r < 3q). Then rounds r <- r 2^s
// - Q q with s <= IFMA52_SHIFT_MAX = 48 bits each (each lane its own s,
// until the lane's shifts sum to j + 104 - e; a lane done shifts by 0),
// where Q = max(floor(f) - 1, 0) and f is r 2^s / q in double: r and q
// converted from their limbs (one rounding each: the high limb converts
// exactly, times 2^52 exactly, plus the low limb rounded once), 2^s exact,
// times 1/q (one division per lane for the whole start, one rounding more)
// and one rounding of each product: f = x (1 + d) with x = r 2^s / q and
// |d| <= 4.01 2^-53. With r < 3q, x < 3 2^48 and |f - x| < 12.03 2^-5 < 1,
// so floor(f) is floor(x) - 1, floor(x) or floor(x) + 1, and Q is
// floor(x) - 2 .. floor(x): r 2^s - Q q lies in [0, 3q) (the clamp Q = 0
// only where f < 1, x < 2, r 2^s < 2q). In the first round r 2^s is the
// power 2^(e + s), exact as a double, and x <= 2^(s + 1) (q >= 2^(e - 1)).
// Q < 2^50 is one limb; r 2^s - Q q is below 2^104 and computed exactly mod
// 2^104 from the limbs: (r 2^s) mod 2^104 by shifts, Q q mod 2^104 =
// lo(Q, q0) + (hi(Q, q0) + lo(Q, q1)) 2^52 (three IFMA), and one borrow
// between the limbs. No AVX-512DQ conversion is needed: floor(f) for
// 0 <= f < 2^52 is the low 52 bits of f + 2^52 added with rounding toward
// zero (AVX-512F's embedded rounding), and an integer below 2^52 is the
// double of its bits or'ed into those of 2^52, less 2^52.
//
// j's limit: the leading bits of exp whose value j is at most
// max(e_min - 8, 32), e_min = floor(log2) of the group's smallest q, which
// no lane's e is below. The rounds then shift every lane by j + 104 - e <=
// j + 104 - e_min; that is at most 96 for e_min >= 40: two rounds. A round
// is a longer chain than a step: the limit e_min + 40 (a third round, one
// step fewer) measured 8 percent slower. Lower q (bit levels below 40)
// take a round or a few steps more.
//
// Everything is in functions compiled for AVX-512F and IFMA by their
// target attribute (the unit itself is built for the baseline, see
// gpu/README.md); the lane-array functions at the end are for the tests.
#ifndef TOVRIK_IFMA52_ARITH_H
#define TOVRIK_IFMA52_ARITH_H

#include <stdint.h>

#include "gpu/x86_intrinsics.h"

#include "gpu/cpu64_arith.h"

#define IFMA52_TARGET __attribute__((target("avx512f,avx512ifma")))
#define IFMA52_INLINE static inline IFMA52_TARGET __attribute__((always_inline))

// Lanes per vector, vectors per group: a step's chain is about 40 cycles of
// dependent products for 15 IFMA at about two a cycle, so 6 to 8
// independent vectors keep the multipliers busy. 8 keeps the lanes' values
// (16 registers) and each step's temporaries within the 32 vector
// registers, q and ninv read from memory by the products.
#define IFMA52_LANES 8
#define IFMA52_VECTORS 8
#define IFMA52_GROUP (IFMA52_LANES * IFMA52_VECTORS)

#define IFMA52_MASK ((((uint64_t)1) << 52) - 1)
#define IFMA52_SHIFT_MAX 48

// The limb values of one vector of moduli: q, ninv and (for the start)
// 1 / (double)q and the exponent e of (double)q.
struct ifma52_modulus {
  __m512i q0, q1, ninv;
};

IFMA52_INLINE __m512i ifma52_lo(__m512i acc, __m512i x, __m512i y) {
  return _mm512_madd52lo_epu64(acc, x, y);
}

IFMA52_INLINE __m512i ifma52_hi(__m512i acc, __m512i x, __m512i y) {
  return _mm512_madd52hi_epu64(acc, x, y);
}

// q = 2 k exp + 1 in limbs: k = k0 + k1 2^52 (k1 < 2^12), 2 exp < 2^33, so
// k0 2 exp is lo + hi 2^52 and k1 2 exp < 2^45 is one low product; lo is
// even, so lo + 1 stays a limb.
IFMA52_INLINE void ifma52_candidates(__m512i k, cpu64_u32 exp, __m512i *q0, __m512i *q1) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i e2 = _mm512_set1_epi64((long long)exp << 1);
  const __m512i k0 = _mm512_and_si512(k, m52), k1 = _mm512_srli_epi64(k, 52);
  *q0 = ifma52_lo(_mm512_set1_epi64(1), k0, e2);
  *q1 = ifma52_lo(ifma52_hi(_mm512_setzero_si512(), k0, e2), k1, e2);
}

// -q^-1 mod 2^52 for odd q0: (3 q0) xor 2 holds the low 5 bits, each Newton
// step x (2 - q0 x) mod 2^52 doubles them (10, 20, 40, 80); IFMA's low
// product is the product mod 2^52, and it reads only the low 52 bits of its
// factors, so neither x nor 2 - q0 x needs a mask until the end.
IFMA52_INLINE __m512i ifma52_ninv(__m512i q0) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i zero = _mm512_setzero_si512(), two = _mm512_set1_epi64(2);
  __m512i x = _mm512_xor_si512(_mm512_add_epi64(q0, _mm512_add_epi64(q0, q0)), two);
  for (int i = 0; i < 4; i++) {
    const __m512i qx = ifma52_lo(zero, q0, x);
    x = ifma52_lo(zero, x, _mm512_sub_epi64(two, qx));
  }
  return _mm512_and_si512(_mm512_sub_epi64(zero, x), m52);
}

// A value below 2^104 from its limbs (each below 2^52) as a double: the
// high limb exactly (its bits in 2^52's mantissa, less 2^52), times 2^52
// exactly, plus the low limb with one rounding.
IFMA52_INLINE __m512d ifma52_exact_double(__m512i x) {
  const __m512i magic = _mm512_set1_epi64(0x4330000000000000ll);
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(x, magic)), _mm512_castsi512_pd(magic));
}

IFMA52_INLINE __m512d ifma52_to_double(__m512i x0, __m512i x1) {
  const __m512d two52 = _mm512_set1_pd(4503599627370496.0);
  return _mm512_fmadd_pd(ifma52_exact_double(x1), two52, ifma52_exact_double(x0));
}

// The exponent e of (double)q (q >= 1).
IFMA52_INLINE __m512i ifma52_exponent(__m512d qd) {
  return _mm512_sub_epi64(_mm512_srli_epi64(_mm512_castpd_si512(qd), 52), _mm512_set1_epi64(1023));
}

// 2^x as a double for -1022 <= x <= 1023: x + 1023 in the exponent field.
IFMA52_INLINE __m512d ifma52_power_double(__m512i x) {
  return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(x, _mm512_set1_epi64(1023)), 52));
}

// The end of a round of the start: x - Q q for x = (r 2^s) mod 2^104 in
// limbs and f = r 2^s / q in double.
IFMA52_INLINE void ifma52_start_reduce(__m512i x0, __m512i x1, __m512d f, const ifma52_modulus &m,
                                       __m512i &r0, __m512i &r1) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i zero = _mm512_setzero_si512();
  const __m512d two52 = _mm512_set1_pd(4503599627370496.0);
  // Q = floor(max(f - 1, 0)) in the low 52 bits, which are all that the
  // products read (f - 1 is exact for f >= 1, and below 0 otherwise).
  const __m512d g = _mm512_max_pd(_mm512_sub_pd(f, _mm512_set1_pd(1.0)), _mm512_setzero_pd());
  const __m512i Q =
      _mm512_castpd_si512(_mm512_add_round_pd(g, two52, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  const __m512i p0 = ifma52_lo(zero, Q, m.q0);
  const __m512i p1 = ifma52_lo(ifma52_hi(zero, Q, m.q0), Q, m.q1);
  const __m512i d0 = _mm512_sub_epi64(x0, p0);
  const __m512i d1 = _mm512_add_epi64(_mm512_sub_epi64(x1, p1), _mm512_srai_epi64(d0, 63));
  r0 = _mm512_and_si512(d0, m52);
  r1 = _mm512_and_si512(d1, m52);
}

// One round of the start: r <- r 2^s - Q q for per-lane shifts s <= 48.
IFMA52_INLINE void ifma52_start_round(__m512i &r0, __m512i &r1, __m512i s, const ifma52_modulus &m,
                                      __m512d inv) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512d f =
      _mm512_mul_pd(_mm512_mul_pd(ifma52_to_double(r0, r1), ifma52_power_double(s)), inv);
  // (r 2^s) mod 2^104; shifts of 64 or more give 0 (s = 0). The high limb
  // may keep bits above 52, which the masked difference drops.
  const __m512i x0 = _mm512_and_si512(_mm512_sllv_epi64(r0, s), m52);
  const __m512i x1 = _mm512_or_si512(
      _mm512_sllv_epi64(r1, s), _mm512_srlv_epi64(r0, _mm512_sub_epi64(_mm512_set1_epi64(52), s)));
  ifma52_start_reduce(x0, x1, f, m, r0, r1);
}

// 2^(j + 104) mod q below 3q, for the lanes' exponents e of (double)q: the
// rounds until every lane has shifted by j + 104 - e, for N vectors. The
// first round's r 2^s is the power 2^(e + s): its double is exact and its
// limbs are one bit (0 from 2^104 on), which spares the conversion and the
// shifts. A round is one chain of dependent instructions per vector; the
// vectors' rounds follow each other round by round, so that the core works
// on several chains at once.
template <int N>
IFMA52_INLINE void ifma52_start(cpu64_u32 j, int rounds, const __m512i *e, const ifma52_modulus *m,
                                const __m512d *inv, __m512i *r0, __m512i *r1) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i one = _mm512_set1_epi64(1), limb = _mm512_set1_epi64(52);
  const __m512i most = _mm512_set1_epi64(IFMA52_SHIFT_MAX);
  __m512i left[N];
  for (int n = 0; n < N; n++) {
    left[n] = _mm512_sub_epi64(_mm512_set1_epi64((long long)j + 104), e[n]);
    const __m512i s = _mm512_min_epu64(left[n], most);
    left[n] = _mm512_sub_epi64(left[n], s);
    const __m512i power = _mm512_add_epi64(e[n], s);
    // Counts that are negative as unsigned, or 64 and more, shift to 0.
    ifma52_start_reduce(_mm512_and_si512(_mm512_sllv_epi64(one, power), m52),
                        _mm512_sllv_epi64(one, _mm512_sub_epi64(power, limb)),
                        _mm512_mul_pd(ifma52_power_double(power), inv[n]), m[n], r0[n], r1[n]);
  }
  for (int i = 1; i < rounds; i++) {
    for (int n = 0; n < N; n++) {
      const __m512i t = _mm512_min_epu64(left[n], most);
      left[n] = _mm512_sub_epi64(left[n], t);
      ifma52_start_round(r0[n], r1[n], t, m[n], inv[n]);
    }
  }
}

// The step of N vectors: a <- a^2 2^b R^-1 (mod q), below 4q, for a < 4q
// and b 0 or 1, given as the lane mask `doubled` (all lanes or none): the
// doubling is a masked addition of t2 and t3 to themselves, one
// instruction each (a shift by a count in a register measured 25 percent
// slower for the whole step). Each line of the sequence is written for the
// N vectors in turn: with N = 2 the core sees two independent chains side
// by side, which its scheduler window holds better than one vector's whole
// chain after another's (a few percent); more would not fit the registers.
template <int N>
IFMA52_INLINE void ifma52_square(__m512i *a0, __m512i *a1, const ifma52_modulus *m,
                                 __mmask8 doubled) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
  __m512i a1x2[N], t0[N], t1[N], t2[N], t3[N], m0[N], m1[N];
#define IFMA52_EACH for (int n = 0; n < N; n++)
  IFMA52_EACH a1x2[n] = _mm512_add_epi64(a1[n], a1[n]);
  IFMA52_EACH t0[n] = ifma52_lo(zero, a0[n], a0[n]);
  IFMA52_EACH t1[n] = ifma52_hi(zero, a0[n], a0[n]);
  IFMA52_EACH t2[n] = ifma52_hi(zero, a0[n], a1x2[n]);
  IFMA52_EACH t3[n] = ifma52_hi(zero, a1[n], a1[n]);
  IFMA52_EACH t1[n] = ifma52_lo(t1[n], a0[n], a1x2[n]);
  IFMA52_EACH t2[n] = ifma52_lo(t2[n], a1[n], a1[n]);
  IFMA52_EACH m0[n] = ifma52_lo(zero, t0[n], m[n].ninv);
  IFMA52_EACH t1[n] = _mm512_add_epi64(t1[n], _mm512_min_epu64(t0[n], one));
  IFMA52_EACH t1[n] = ifma52_hi(t1[n], m0[n], m[n].q0);
  IFMA52_EACH t2[n] = ifma52_hi(t2[n], m0[n], m[n].q1);
  IFMA52_EACH t1[n] = ifma52_lo(t1[n], m0[n], m[n].q1);
  IFMA52_EACH m1[n] = ifma52_lo(zero, t1[n], m[n].ninv);
  IFMA52_EACH t2[n] = _mm512_add_epi64(t2[n], _mm512_srli_epi64(_mm512_add_epi64(t1[n], m52), 52));
  IFMA52_EACH t2[n] = ifma52_hi(t2[n], m1[n], m[n].q0);
  IFMA52_EACH t3[n] = ifma52_hi(t3[n], m1[n], m[n].q1);
  IFMA52_EACH t2[n] = ifma52_lo(t2[n], m1[n], m[n].q1);
  IFMA52_EACH t2[n] = _mm512_mask_add_epi64(t2[n], doubled, t2[n], t2[n]);
  IFMA52_EACH t3[n] = _mm512_mask_add_epi64(t3[n], doubled, t3[n], t3[n]);
  IFMA52_EACH a0[n] = _mm512_and_si512(t2[n], m52);
  IFMA52_EACH a1[n] = _mm512_add_epi64(t3[n], _mm512_srli_epi64(t2[n], 52));
#undef IFMA52_EACH
}

// a R^-1 mod q for a < 4q, fully reduced (V = q is 0), in normal limbs.
IFMA52_INLINE void ifma52_out(__m512i a0, __m512i a1, const ifma52_modulus &m, __m512i *v0,
                              __m512i *v1) {
  const __m512i m52 = _mm512_set1_epi64((long long)IFMA52_MASK);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i m0 = ifma52_lo(zero, a0, m.ninv);
  __m512i t1 = _mm512_add_epi64(a1, _mm512_min_epu64(a0, _mm512_set1_epi64(1)));
  t1 = ifma52_lo(ifma52_hi(t1, m0, m.q0), m0, m.q1);
  __m512i t2 = ifma52_hi(zero, m0, m.q1);
  const __m512i m1 = ifma52_lo(zero, t1, m.ninv);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(_mm512_add_epi64(t1, m52), 52));
  t2 = ifma52_lo(ifma52_hi(t2, m1, m.q0), m1, m.q1);
  const __m512i t3 = ifma52_hi(zero, m1, m.q1);
  const __m512i x0 = _mm512_and_si512(t2, m52);
  const __m512i x1 = _mm512_add_epi64(t3, _mm512_srli_epi64(t2, 52));
  const __mmask8 is_q = _mm512_cmpeq_epi64_mask(x0, m.q0) & _mm512_cmpeq_epi64_mask(x1, m.q1);
  *v0 = _mm512_maskz_mov_epi64((__mmask8)~is_q, x0);
  *v1 = _mm512_maskz_mov_epi64((__mmask8)~is_q, x1);
}

// j's limit for the group's smallest exponent of (double)q (see above).
static inline cpu64_u32 ifma52_start_limit(int e_min) { return e_min - 8 > 32 ? e_min - 8 : 32; }

// The rounds that shift every lane of the group by j + 104 - e.
static inline int ifma52_start_rounds(cpu64_u32 j, int e_min) {
  const int most = (int)j + 104 - e_min;
  return (most + IFMA52_SHIFT_MAX - 1) / IFMA52_SHIFT_MAX;
}

static inline cpu64_u128 ifma52_join(uint64_t x0, uint64_t x1) {
  return ((cpu64_u128)x1 << 52) + x0;
}

// The lanes' values x0 + x1 2^52 (x0 < 2^52, x1 < 2^64) as eight 128-bit
// integers: their low and high words, interleaved by two permutations; a
// tenth of the instructions of eight scalar joins.
IFMA52_INLINE void ifma52_store_u128(__m512i x0, __m512i x1, cpu64_u128 *out) {
  const __m512i lo = _mm512_or_si512(x0, _mm512_slli_epi64(x1, 52));
  const __m512i hi = _mm512_srli_epi64(x1, 12);
  const __m512i first = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i second = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi64(lo, first, hi));
  _mm512_storeu_si512(out + 4, _mm512_permutex2var_epi64(lo, second, hi));
}

// ---- the group: V vectors of candidates k[0 .. 8 V) of one exponent ----
//
// The steps are shared by the group; each vector's step is one inline
// sequence and the vectors' sequences follow each other, so the core
// overlaps their independent chains. fault_lane >= 0 corrupts that lane's
// start value (bit 0 of its low limb: still below 4q), for the tests that
// show a wrong lane is caught; -1 in the program.
// The kernel unit's fault lane, which its group function passes here.
extern int ifma52_fault_lane;

// Returns the lanes whose residue is 1 (bit l for lane l); stores the
// residues and q only where residue and q_out are not NULL.
template <int V>
static IFMA52_TARGET cpu64_u64 ifma52_group(cpu64_u32 exp, const cpu64_u64 *k, cpu64_u128 *residue,
                                            cpu64_u128 *q_out, int fault_lane) {
  static_assert(IFMA52_LANES * V <= 64, "one bit per lane");
  // The group's smallest q, from its smallest k: its exponent bounds every
  // lane's e from below, which is all the start's rule needs. So j is known
  // before any vector is set up, and each vector's set-up and start run in
  // one pass that keeps only the values (two registers a vector) live.
  __m512i k_min = _mm512_loadu_si512(k);
#pragma GCC unroll 16
  for (int v = 1; v < V; v++) k_min = _mm512_min_epu64(k_min, _mm512_loadu_si512(k + 8 * v));
  const cpu64_u128 q_min = cpu64_candidate(exp, (cpu64_u64)_mm512_reduce_min_epu64(k_min));
  const int e_low = q_min >> 64 != 0 ? 127 - __builtin_clzll((cpu64_u64)(q_min >> 64))
                                     : 63 - __builtin_clzll((cpu64_u64)q_min);
  cpu64_u32 j;
  const int low = cpu64_split_exponent(exp, ifma52_start_limit(e_low), &j);
  const int rounds = ifma52_start_rounds(j, e_low);
  ifma52_modulus m[V];
  __m512i a0[V], a1[V], e[V];
  __m512d inv[V];
#pragma GCC unroll 16
  for (int v = 0; v < V; v++) {
    ifma52_candidates(_mm512_loadu_si512(k + IFMA52_LANES * v), exp, &m[v].q0, &m[v].q1);
    m[v].ninv = ifma52_ninv(m[v].q0);
    const __m512d qd = ifma52_to_double(m[v].q0, m[v].q1);
    e[v] = ifma52_exponent(qd);
    inv[v] = _mm512_div_pd(_mm512_set1_pd(1.0), qd);
  }
  ifma52_start<V>(j, rounds, e, m, inv, a0, a1);
  if (fault_lane >= 0 && fault_lane < IFMA52_LANES * V) {
    const int v = fault_lane / IFMA52_LANES;
    a0[v] = _mm512_mask_xor_epi64(a0[v], (__mmask8)(1u << (fault_lane % IFMA52_LANES)), a0[v],
                                  _mm512_set1_epi64(1));
  }
  for (int bit = low - 1; bit >= 0; bit--) {
    const __mmask8 doubled = (__mmask8)(0u - ((exp >> bit) & 1u));
#pragma GCC unroll 16
    for (int v = 0; v < V; v += 2) ifma52_square<2>(a0 + v, a1 + v, m + v, doubled);
  }
  const __m512i one = _mm512_set1_epi64(1), zero = _mm512_setzero_si512();
  cpu64_u64 hits = 0;
#pragma GCC unroll 16
  for (int v = 0; v < V; v++) {
    __m512i v0, v1;
    ifma52_out(a0[v], a1[v], m[v], &v0, &v1);
    const __mmask8 is_one = _mm512_cmpeq_epi64_mask(v0, one) & _mm512_cmpeq_epi64_mask(v1, zero);
    hits |= (cpu64_u64)is_one << (IFMA52_LANES * v);
    if (residue != NULL) ifma52_store_u128(v0, v1, residue + IFMA52_LANES * v);
    if (q_out != NULL) ifma52_store_u128(m[v].q0, m[v].q1, q_out + IFMA52_LANES * v);
  }
  return hits;
}

// ---- the pieces on lane arrays, for the tests ----
// x[l] and its limbs: x0[l] = x[l] & M52, x1[l] = x[l] >> 52.

// Eight lanes' values into their limbs, the twin of ifma52_store_limbs.
static inline IFMA52_TARGET void ifma52_load_limbs(const cpu64_u128 *x, __m512i *x0, __m512i *x1) {
  alignas(64) uint64_t w0[IFMA52_LANES], w1[IFMA52_LANES];
  for (int l = 0; l < IFMA52_LANES; l++) {
    w0[l] = (uint64_t)x[l] & IFMA52_MASK;
    w1[l] = (uint64_t)(x[l] >> 52);
  }
  *x0 = _mm512_load_si512(w0);
  *x1 = _mm512_load_si512(w1);
}

static inline IFMA52_TARGET void ifma52_load_modulus(const cpu64_u128 *q, ifma52_modulus *m) {
  ifma52_load_limbs(q, &m->q0, &m->q1);
  m->ninv = ifma52_ninv(m->q0);
}

static inline IFMA52_TARGET void ifma52_store_limbs(__m512i x0, __m512i x1, cpu64_u128 *x) {
  alignas(64) uint64_t w0[IFMA52_LANES], w1[IFMA52_LANES];
  _mm512_store_si512(w0, x0);
  _mm512_store_si512(w1, x1);
  for (int l = 0; l < IFMA52_LANES; l++) x[l] = ifma52_join(w0[l], w1[l]);
}

// q[l] = 2 k[l] exp + 1 through the kernel's limbs, and ninv[l].
static inline IFMA52_TARGET void ifma52_candidates_lanes(cpu64_u32 exp, const cpu64_u64 *k,
                                                         cpu64_u128 *q, uint64_t *ninv) {
  __m512i q0, q1;
  ifma52_candidates(_mm512_loadu_si512(k), exp, &q0, &q1);
  ifma52_store_limbs(q0, q1, q);
  _mm512_storeu_si512(ninv, ifma52_ninv(q0));
}

// One step of each lane: a[l] (below 4 q[l]) <- a[l]^2 2^b R^-1 mod q[l].
static inline IFMA52_TARGET void ifma52_square_lanes(const cpu64_u128 *q, cpu64_u128 *a, int b) {
  ifma52_modulus m;
  ifma52_load_modulus(q, &m);
  __m512i a0, a1;
  ifma52_load_limbs(a, &a0, &a1);
  ifma52_square<1>(&a0, &a1, &m, (__mmask8)(0u - (unsigned)b));
  ifma52_store_limbs(a0, a1, a);
}

// a[l] R^-1 mod q[l], fully reduced, for a[l] < 4 q[l].
static inline IFMA52_TARGET void ifma52_out_lanes(const cpu64_u128 *q, const cpu64_u128 *a,
                                                  cpu64_u128 *v) {
  ifma52_modulus m;
  ifma52_load_modulus(q, &m);
  __m512i a0, a1, v0, v1;
  ifma52_load_limbs(a, &a0, &a1);
  ifma52_out(a0, a1, m, &v0, &v1);
  ifma52_store_limbs(v0, v1, v);
}

// 2^(j + 104) mod q[l] (below 3 q[l]) with the group's rule for the
// rounds, the lanes' smallest exponent of (double)q in *e_min.
static inline IFMA52_TARGET void ifma52_start_lanes(cpu64_u32 j, const cpu64_u128 *q, cpu64_u128 *r,
                                                    int *e_min) {
  ifma52_modulus m;
  ifma52_load_modulus(q, &m);
  const __m512d qd = ifma52_to_double(m.q0, m.q1);
  const __m512i e = ifma52_exponent(qd);
  *e_min = (int)_mm512_reduce_min_epi64(e);
  const __m512d inv = _mm512_div_pd(_mm512_set1_pd(1.0), qd);
  __m512i r0, r1;
  ifma52_start<1>(j, ifma52_start_rounds(j, *e_min), &e, &m, &inv, &r0, &r1);
  ifma52_store_limbs(r0, r1, r);
}

#endif
