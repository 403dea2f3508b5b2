// The arithmetic of the AVX2 native kernel: 2^exp mod q for q = 2 k exp + 1
// below 2^86, four candidates per 256-bit vector, several vectors per
// group. AVX2 has no 64 x 64-bit product; vpmuludq (_mm256_mul_epu32)
// multiplies the low 32 bits of each 64-bit lane into the whole lane. So a
// value is three limbs of 30 bits, one vector per limb, and a step is a
// schoolbook square in column sums and a Montgomery reduction of one
// 30-bit digit per round, three rounds, R = 2^90.
//
// The bounds, for q < 2^86 (limbs q0, q1 < 2^30, q2 < 2^26) and an input
// a < 2q, normalised (a0, a1 < 2^30, a2 < 2^27):
// - vpmuludq reads the low 32 bits of each lane: the limbs and their
//   doubles (below 2^31) fit.
// - The square's columns, of T = a^2 or, for a step that doubles, of 2T
//   (the doubled limbs d_i = 2 a_i in the products: a0 d0, d0 a1 or d0 d1,
//   ...): c0, c1 < 2^62, c2 = 2 a0 a2 + a1^2 (doubled d0 d2 + a1 d1) <
//   2^59 + 2^61, c3 < 2^59, c4 < 2^55. No carry between them until the
//   reduction.
// - Round i takes m_i with m_i = -c_i q^-1 mod 2^30 (ninv = -q^-1 mod
//   2^30; vpmuludq sees c_i's low 32 bits, which give the same product mod
//   2^30), adds m_i q0, m_i q1, m_i q2 to columns i, i+1, i+2, and column
//   i's sum, now a multiple of 2^30, moves on as its quotient into column
//   i+1. The multipliers m0 and m1 are used unmasked: vpmuludq reads their
//   low 32 bits, m'_i < 2^32, still congruent to m_i mod 2^30, and each
//   m'_i q_j < 2^62. The largest sum, column 1: 2^62 (square) + m'_0 q1 +
//   c0's quotient (< 2^33) + m'_1 q0 < 3 * 2^62 + 2^33 < 2^64; column 2:
//   2^59 + 2^61 + m'_0 q2 (< 2^58) + m'_1 q1 (< 2^62) + 2^34 + m2 q0 (<
//   2^60) < 2^63; columns 3 and 4 are smaller. No lane overflows, so these
//   three carries are the only ones inside a step. m2 is masked to 30 bits:
//   the whole multiplier m = m'_0 + m'_1 2^30 + m2 2^60 < 2^32 + 2^62 +
//   2^90 - 2^60 < R (1 + 2^-28).
// - The result (T' + m q) / R, T' = a^2 < 4 q^2 or 2 a^2 < 8 q^2, is below
//   8 q^2 / R + q (1 + 2^-28) < 2q, as 8 q < R / 2 for q < 2^86. So the
//   doubling by the exponent's bit is folded into the square (one addition
//   more, the same in every lane) and no step compares with q. The result
//   is normalised (r0 = c3 mod 2^30; r1, r2 from c4 + c3 / 2^30), which the
//   next step's 32-bit reads need.
// - The final a R^-1 for a < 2q is the reduction alone: (a + m q) / R <
//   2q / R + q, at most q; q itself means 0.
//
// A step costs 18 vpmuludq (6 for the square, 4 a round: m_i and m_i q),
// 16 additions (17 when it doubles), 5 shifts and 3 masks. The start power
// 2^j R mod q = 2^(90 + j) mod q is one 128-bit remainder per lane for j <=
// AVX2_LIMIT90 (2^(90 + j) < 2^128). A group with any q of 2^86 or more
// runs on the scalar wide arithmetic of cpu64_arith.h, which takes every q
// a batch can hold.
//
// Everything with intrinsics is in functions of target "avx2": the units
// are built for the x86-64 baseline (gpu/README.md says why), and only a
// processor with AVX2 (cpu_features.h) may call them.
#ifndef TOVRIK_AVX2_ARITH_H
#define TOVRIK_AVX2_ARITH_H

#include "gpu/x86_intrinsics.h"

#include "gpu/cpu64_arith.h"

#define AVX2_LIMB_BITS 30
#define AVX2_LIMB_MASK ((cpu64_u64)0x3FFFFFFF)
// q below 2^AVX2_MONT90_BITS: 16 q < R = 2^90.
#define AVX2_MONT90_BITS 86
// 2^(90 + j) < 2^128.
#define AVX2_LIMIT90 37
// Vectors of four lanes per group: a step's chain is about 40 cycles of
// latency for 15 to 20 of issue, so four vectors in flight keep the vector
// units busy; two measure a third slower, eight alike.
#define AVX2_VECTORS 4
#define AVX2_GROUP (4 * AVX2_VECTORS)

// A test-only fault: the lane of every group whose start value is
// corrupted (its lowest bit flipped), -1 for none. Read once per group; the
// tests set it to show that a wrong lane is caught.
extern int avx2_fault_lane;

// One vector of four moduli: their limbs and ninv, whose low 30 bits are
// -q^-1 mod 2^30.
struct avx2_moduli {
  __m256i q0, q1, q2, ninv;
};

// a = a^2 R^-1 mod q, or 2 a^2 R^-1 mod q when `twice`, below 2q and
// normalised, for a < 2q normalised, in each of the four lanes.
__attribute__((target("avx2"))) static inline void avx2_mont90_square(__m256i *a,
                                                                      const avx2_moduli *q,
                                                                      bool twice) {
  const __m256i mask = _mm256_set1_epi64x((long long)AVX2_LIMB_MASK);
  const __m256i a0 = a[0], a1 = a[1], a2 = a[2];
  const __m256i d0 = _mm256_add_epi64(a0, a0), d1 = _mm256_add_epi64(a1, a1);
  __m256i c0, c1, c2, c3, c4;
  if (twice) {
    const __m256i d2 = _mm256_add_epi64(a2, a2);
    c0 = _mm256_mul_epu32(a0, d0);
    c1 = _mm256_mul_epu32(d0, d1);
    c2 = _mm256_add_epi64(_mm256_mul_epu32(d0, d2), _mm256_mul_epu32(a1, d1));
    c3 = _mm256_mul_epu32(d1, d2);
    c4 = _mm256_mul_epu32(a2, d2);
  } else {
    c0 = _mm256_mul_epu32(a0, a0);
    c1 = _mm256_mul_epu32(d0, a1);
    c2 = _mm256_add_epi64(_mm256_mul_epu32(d0, a2), _mm256_mul_epu32(a1, a1));
    c3 = _mm256_mul_epu32(d1, a2);
    c4 = _mm256_mul_epu32(a2, a2);
  }
  // m0 and m1 are the products' whole lanes: vpmuludq reads their low 32
  // bits, a multiplier congruent to the right one mod 2^30.
  __m256i m = _mm256_mul_epu32(c0, q->ninv);
  c0 = _mm256_add_epi64(c0, _mm256_mul_epu32(m, q->q0));
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m, q->q1));
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q2));
  c1 = _mm256_add_epi64(c1, _mm256_srli_epi64(c0, AVX2_LIMB_BITS));
  m = _mm256_mul_epu32(c1, q->ninv);
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m, q->q0));
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q1));
  c3 = _mm256_add_epi64(c3, _mm256_mul_epu32(m, q->q2));
  c2 = _mm256_add_epi64(c2, _mm256_srli_epi64(c1, AVX2_LIMB_BITS));
  m = _mm256_and_si256(_mm256_mul_epu32(c2, q->ninv), mask);
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q0));
  c3 = _mm256_add_epi64(c3, _mm256_mul_epu32(m, q->q1));
  c4 = _mm256_add_epi64(c4, _mm256_mul_epu32(m, q->q2));
  c3 = _mm256_add_epi64(c3, _mm256_srli_epi64(c2, AVX2_LIMB_BITS));
  c4 = _mm256_add_epi64(c4, _mm256_srli_epi64(c3, AVX2_LIMB_BITS));
  a[0] = _mm256_and_si256(c3, mask);
  a[1] = _mm256_and_si256(c4, mask);
  a[2] = _mm256_srli_epi64(c4, AVX2_LIMB_BITS);
}

// -q^-1 mod 2^32 for odd q, in each lane of q0 (q's low limb; only its low
// 30 bits, q mod 2^30, count): (3 q) xor 2 holds 5 bits of q^-1, and each
// Newton step x (2 - q x) doubles them (10, 20, 40). The steps read the
// low 30 bits of the result, -q^-1 mod 2^30.
__attribute__((target("avx2"))) static inline __m256i avx2_ninv(__m256i q0) {
  const __m256i two = _mm256_set1_epi64x(2);
  __m256i x = _mm256_xor_si256(_mm256_add_epi64(q0, _mm256_add_epi64(q0, q0)), two);
  for (int i = 0; i < 3; i++)
    x = _mm256_mul_epu32(x, _mm256_sub_epi64(two, _mm256_mul_epu32(q0, x)));
  return _mm256_sub_epi64(_mm256_setzero_si256(), x);
}

// 2^j R mod q = 2^(90 + j) mod q for j <= AVX2_LIMIT90: one remainder.
static inline cpu64_u128 avx2_mont90_pow2(cpu64_u32 j, cpu64_u128 q) {
  return ((cpu64_u128)1 << (90 + j)) % q;
}

// a R^-1 mod q, fully reduced and normalised, for a < 2q normalised: the
// step's three rounds on a alone, each multiplier masked to 30 bits (m <
// R), so (a + m q) / R < 2q / R + q is at most q; q itself means 0.
__attribute__((target("avx2"))) static inline void avx2_mont90_out(__m256i *a,
                                                                   const avx2_moduli *q) {
  const __m256i mask = _mm256_set1_epi64x((long long)AVX2_LIMB_MASK);
  __m256i c0 = a[0], c1 = a[1], c2 = a[2], c3, c4;
  __m256i m = _mm256_and_si256(_mm256_mul_epu32(c0, q->ninv), mask);
  c0 = _mm256_add_epi64(c0, _mm256_mul_epu32(m, q->q0));
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m, q->q1));
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q2));
  c1 = _mm256_add_epi64(c1, _mm256_srli_epi64(c0, AVX2_LIMB_BITS));
  m = _mm256_and_si256(_mm256_mul_epu32(c1, q->ninv), mask);
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m, q->q0));
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q1));
  c3 = _mm256_mul_epu32(m, q->q2);
  c2 = _mm256_add_epi64(c2, _mm256_srli_epi64(c1, AVX2_LIMB_BITS));
  m = _mm256_and_si256(_mm256_mul_epu32(c2, q->ninv), mask);
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m, q->q0));
  c3 = _mm256_add_epi64(c3, _mm256_mul_epu32(m, q->q1));
  c4 = _mm256_mul_epu32(m, q->q2);
  c3 = _mm256_add_epi64(c3, _mm256_srli_epi64(c2, AVX2_LIMB_BITS));
  c4 = _mm256_add_epi64(c4, _mm256_srli_epi64(c3, AVX2_LIMB_BITS));
  const __m256i r0 = _mm256_and_si256(c3, mask);
  const __m256i r1 = _mm256_and_si256(c4, mask);
  const __m256i r2 = _mm256_srli_epi64(c4, AVX2_LIMB_BITS);
  const __m256i is_q = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi64(r0, q->q0), _mm256_cmpeq_epi64(r1, q->q1)),
      _mm256_cmpeq_epi64(r2, q->q2));
  a[0] = _mm256_andnot_si256(is_q, r0);
  a[1] = _mm256_andnot_si256(is_q, r1);
  a[2] = _mm256_andnot_si256(is_q, r2);
}

// Four lanes in plain arrays (limbs [limb][lane]), for the tests: the step
// (a = a^2 R^-1, doubled when `twice`), the final reduction, and ninv of
// each lane's q into ninv.
__attribute__((target("avx2"))) static inline void avx2_moduli_of_lanes(const cpu64_u64 q[3][4],
                                                                        avx2_moduli *m) {
  m->q0 = _mm256_loadu_si256((const __m256i *)q[0]);
  m->q1 = _mm256_loadu_si256((const __m256i *)q[1]);
  m->q2 = _mm256_loadu_si256((const __m256i *)q[2]);
  m->ninv = avx2_ninv(m->q0);
}

__attribute__((target("avx2"))) static inline void avx2_mont90_lanes(cpu64_u64 a[3][4],
                                                                     const cpu64_u64 q[3][4],
                                                                     bool twice, bool out,
                                                                     cpu64_u64 ninv[4]) {
  avx2_moduli m;
  avx2_moduli_of_lanes(q, &m);
  __m256i v[3];
  for (int i = 0; i < 3; i++) v[i] = _mm256_loadu_si256((const __m256i *)a[i]);
  if (out) {
    avx2_mont90_out(v, &m);
  } else {
    avx2_mont90_square(v, &m, twice);
  }
  for (int i = 0; i < 3; i++) _mm256_storeu_si256((__m256i *)a[i], v[i]);
  _mm256_storeu_si256((__m256i *)ninv, m.ninv);
}

// N = 4 V candidates k[0 .. N) of one exponent, lane l in lane l mod 4 of
// vector l / 4. The lanes' state stays in memory between steps: one
// vector's step needs about a dozen of the sixteen registers, and the
// processor's reordering overlaps the vectors' chains (the loop over them
// is not unrolled, so the compiler does not interleave them into spills).
// Per lane on the scalar side only q = 2 k exp + 1 and the start power's
// remainder; the limbs, ninv and the final reduction are the vectors'.
template <int V>
__attribute__((target("avx2"))) static inline void avx2_group_mont90(cpu64_u32 exp,
                                                                     const cpu64_u64 *k,
                                                                     cpu64_u128 *residue,
                                                                     cpu64_u128 *q_out) {
  const int N = 4 * V;
  cpu64_u128 q[N];
  cpu64_u64 beyond = 0;
  for (int l = 0; l < N; l++) {
    q[l] = cpu64_candidate(exp, k[l]);
    beyond |= (cpu64_u64)(q[l] >> AVX2_MONT90_BITS);
  }
  if (beyond != 0) {
    cpu64_group_mont128<N, true>(exp, k, residue, q_out);
    return;
  }
  cpu64_u32 j;
  const int low = cpu64_split_exponent(exp, AVX2_LIMIT90, &j);
  const int fault = avx2_fault_lane;
  // q and the start power in 64-bit halves, cut into limbs by the vectors.
  alignas(32) cpu64_u64 halves[4][N];  // q's low and high half, a's
  for (int l = 0; l < N; l++) {
    cpu64_u128 a = avx2_mont90_pow2(j, q[l]);
    if (l == fault) a ^= 1;
    halves[0][l] = (cpu64_u64)q[l];
    halves[1][l] = (cpu64_u64)(q[l] >> 64);
    halves[2][l] = (cpu64_u64)a;
    halves[3][l] = (cpu64_u64)(a >> 64);
  }
  const __m256i mask = _mm256_set1_epi64x((long long)AVX2_LIMB_MASK);
  alignas(32) avx2_moduli mod[V];
  alignas(32) __m256i a[V][3];
  for (int v = 0; v < V; v++) {
    __m256i limbs[2][3];
    for (int x = 0; x < 2; x++) {
      const __m256i lo = _mm256_load_si256((const __m256i *)&halves[2 * x][4 * v]);
      const __m256i hi = _mm256_load_si256((const __m256i *)&halves[2 * x + 1][4 * v]);
      limbs[x][0] = _mm256_and_si256(lo, mask);
      limbs[x][1] = _mm256_and_si256(_mm256_srli_epi64(lo, 30), mask);
      limbs[x][2] = _mm256_or_si256(_mm256_srli_epi64(lo, 60), _mm256_slli_epi64(hi, 4));
    }
    mod[v].q0 = limbs[0][0];
    mod[v].q1 = limbs[0][1];
    mod[v].q2 = limbs[0][2];
    mod[v].ninv = avx2_ninv(mod[v].q0);
    for (int i = 0; i < 3; i++) a[v][i] = limbs[1][i];
  }
  for (int b = low - 1; b >= 0; b--) {
    if ((exp >> b) & 1u) {
#pragma GCC unroll 1
      for (int v = 0; v < V; v++) avx2_mont90_square(a[v], &mod[v], true);
    } else {
#pragma GCC unroll 1
      for (int v = 0; v < V; v++) avx2_mont90_square(a[v], &mod[v], false);
    }
  }
  for (int v = 0; v < V; v++) {
    avx2_mont90_out(a[v], &mod[v]);
    const __m256i lo = _mm256_or_si256(_mm256_or_si256(a[v][0], _mm256_slli_epi64(a[v][1], 30)),
                                       _mm256_slli_epi64(a[v][2], 60));
    _mm256_store_si256((__m256i *)&halves[2][4 * v], lo);
    _mm256_store_si256((__m256i *)&halves[3][4 * v], _mm256_srli_epi64(a[v][2], 4));
  }
  for (int l = 0; l < N; l++) {
    residue[l] = ((cpu64_u128)halves[3][l] << 64) | halves[2][l];
    q_out[l] = q[l];
  }
}

#endif
