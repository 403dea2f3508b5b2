// The error bounds that the kernels' arithmetic rests on, checked where they
// are tightest: the quotient estimates at the top of each kernel's range and
// one bit level beyond, the largest residues each step accepts, and the set-up
// paths that ordinary candidates never take. GMP is the oracle.
// TOVRIK_TEST_SEED replays the random cases.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gpu/arith72.h"
#include "gpu/arith96.h"
#include "gpu/montgomery96.h"

namespace {

unsigned long test_seed() {
  const char *v = getenv("TOVRIK_TEST_SEED");
  return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : 20261222;
}

// A small owner of an mpz_t.
struct big {
  mpz_t z;
  big() { mpz_init(z); }
  explicit big(const char *s) { mpz_init_set_str(z, s, 0); }
  big(const big &o) { mpz_init_set(z, o.z); }
  big &operator=(const big &o) {
    mpz_set(z, o.z);
    return *this;
  }
  ~big() { mpz_clear(z); }
};

big from_words(const u32 *w, int n, int bits = 32) {
  big r;
  for (int i = n - 1; i >= 0; i--) {
    mpz_mul_2exp(r.z, r.z, bits);
    mpz_add_ui(r.z, r.z, w[i]);
  }
  return r;
}

void to_words(const big &v, u32 *w, int n, int bits = 32) {
  big t(v);
  for (int i = 0; i < n; i++) {
    w[i] = (u32)(mpz_get_ui(t.z) & ((bits == 32 ? 0xFFFFFFFFul : (1ul << bits) - 1)));
    mpz_fdiv_q_2exp(t.z, t.z, bits);
  }
}

big pow2(int e) {
  big r;
  mpz_setbit(r.z, e);
  return r;
}

big plus(const big &a, long b) {
  big r;
  if (b >= 0)
    mpz_add_ui(r.z, a.z, (unsigned long)b);
  else
    mpz_sub_ui(r.z, a.z, (unsigned long)-b);
  return r;
}

// Odd moduli of a bit length: both ends, runs of ones and zeros, random.
std::vector<big> extreme_moduli(int bits, std::mt19937_64 &rng, int random_count) {
  std::vector<big> m = {plus(pow2(bits - 1), 1), plus(pow2(bits), -1), plus(pow2(bits - 1), 3),
                        plus(pow2(bits), -3)};
  // the top bit, a zero below it, then ones: a long borrow in every subtraction
  big runs = plus(pow2(bits - 1), -1);
  mpz_setbit(runs.z, bits - 1);
  mpz_clrbit(runs.z, bits - 2);
  m.push_back(runs);
  for (int i = 0; i < random_count; i++) {
    big r;
    for (int w = 0; w < bits; w += 32) {
      mpz_mul_2exp(r.z, r.z, 32);
      mpz_add_ui(r.z, r.z, (u32)rng());
    }
    mpz_fdiv_r_2exp(r.z, r.z, bits - 1);
    mpz_setbit(r.z, bits - 1);
    mpz_setbit(r.z, 0);
    m.push_back(r);
  }
  return m;
}

// ---- the Barrett step ----

// The estimate Qe of the Barrett step against Q = floor(x' / q') at the
// largest squares (r' = q' - 1 down) and at the largest x the reduction
// accepts, for moduli at both ends of (2^N, 2^(N+1)), both bits, both ways
// to mu; the bound Q - Qe < x' / 2^K + 2^(F+bit) / q' + 1 is evaluated
// exactly and must stay at or below 2.
void check_barrett_estimate(int N, int mu_from_float) {
  const int F = 2 * N - 94, K = 2 * N + 4;
  std::mt19937_64 rng(test_seed() + N);
  for (const big &qv : extreme_moduli(N + 1, rng, 40)) {
    u32 q[3];
    to_words(qv, q, 3);
    barrett_mod b;
    barrett_setup(N, mu_from_float, &b, q);
    ASSERT_EQ(b.shift, 0);
    big mu;
    mpz_fdiv_q(mu.z, pow2(K).z, qv.z);
    ASSERT_EQ(mpz_cmp(from_words(b.mu, 3).z, mu.z), 0) << "mu, N " << N;
    std::vector<big> xs;
    for (long d = 1; d <= 40; d++) {
      big r = plus(qv, -d), x;
      mpz_mul(x.z, r.z, r.z);
      xs.push_back(x);
    }
    xs.push_back(plus(pow2(2 * N + 2), -1));
    xs.push_back(pow2(2 * N + 1));
    for (const big &x : xs) {
      for (u32 bit = 0; bit <= 1; bit++) {
        if (bit == 1 && mpz_cmp(x.z, pow2(2 * N + 2).z) >= 0) continue;
        u32 xw[6], qe[3], r[3];
        to_words(x, xw, 6);
        barrett_quotient(N, &b, xw, bit, qe);
        big xp, Q;
        mpz_mul_2exp(xp.z, x.z, bit);
        mpz_fdiv_q(Q.z, xp.z, qv.z);
        big e;
        mpz_sub(e.z, Q.z, from_words(qe, 3).z);
        ASSERT_GE(mpz_sgn(e.z), 0) << "N " << N << ": the estimate exceeds the quotient";
        // x'/2^K + 2^(F+bit)/q' + 1 as a rational
        mpq_t bound, t;
        mpq_inits(bound, t, NULL);
        mpq_set_z(bound, xp.z);
        mpq_div_2exp(bound, bound, K);
        mpq_set_num(t, pow2(F + (int)bit).z);
        mpq_set_den(t, qv.z);
        mpq_canonicalize(t);
        mpq_add(bound, bound, t);
        mpq_set_ui(t, 1, 1);
        mpq_add(bound, bound, t);
        mpq_set_z(t, e.z);
        EXPECT_LT(mpq_cmp(t, bound), 0) << "N " << N;
        mpq_set_ui(t, 2, 1);
        EXPECT_LE(mpq_cmp(bound, t), 0) << "N " << N << ": the bound exceeds 2";
        mpq_clears(bound, t, NULL);
        ASSERT_LE(mpz_cmp_ui(e.z, 1), 0) << "N " << N << " bit " << bit;
        barrett_reduce_n(N, &b, xw, bit, r);
        big want;
        mpz_mod(want.z, xp.z, qv.z);
        ASSERT_EQ(mpz_cmp(from_words(r, 3).z, want.z), 0) << "N " << N << " bit " << bit;
      }
    }
  }
}

TEST(BarrettBound, Barrett79AtTheTopOfItsModuli) { check_barrett_estimate(79, 1); }
TEST(BarrettBound, Barrett92AtTheTopOfItsModuli) { check_barrett_estimate(92, 0); }
TEST(BarrettBound, Barrett79WithIntegerMuAndBarrett92WithFloatMu) {
  check_barrett_estimate(79, 0);
  check_barrett_estimate(92, 1);
}

// 2^exp mod q for the paths of the start that ordinary ranges never take:
// a start exponent below the shift s (q far below the kernel's levels, the
// start by halving) and one above 2N + 1 (doublings after the one reduction).
TEST(BarrettBound, StartByHalvingAndByDoubling) {
  struct row {
    u32 exp;
    int low_bits;  // e = exp >> low_bits
    u64 k;
  };
  const row rows[] = {
      {1000003, 15, 1},                    // q about 2^21, e = 30 < s
      {1000003, 15, 12345},                // q about 2^34
      {1000003, 12, 0x3FFFFFFFFFFull},     // e = 244 > 2N + 1, q about 2^63
      {4294967291u, 24, 0xFFFFFFFFFFull},  // e = 255, q about 2^73
      {4294967291u, 24, 1},                // e = 255, q about 2^33
  };
  for (const row &w : rows) {
    int e = (int)(w.exp >> w.low_bits);
    big q, want;
    mpz_set_ui(q.z, w.exp);
    mpz_mul_ui(q.z, q.z, 2 * w.k);
    mpz_add_ui(q.z, q.z, 1);
    mpz_powm_ui(want.z, pow2(1).z, w.exp, q.z);
    u32 res[3], qw[3];
    barrett79_residue(w.exp, w.k, w.low_bits, e, res, qw);
    EXPECT_EQ(mpz_cmp(from_words(res, 3).z, want.z), 0)
        << "barrett79 exp " << w.exp << " k " << w.k;
    barrett92_residue(w.exp, w.k, w.low_bits, e, res, qw);
    EXPECT_EQ(mpz_cmp(from_words(res, 3).z, want.z), 0)
        << "barrett92 exp " << w.exp << " k " << w.k;
    montgomery75_residue(w.exp, w.k, w.low_bits, e, res, qw);
    EXPECT_EQ(mpz_cmp(from_words(res, 3).z, want.z), 0) << "75bit exp " << w.exp << " k " << w.k;
    montgomery96_residue(w.exp, w.k, w.low_bits, e, res, qw);
    EXPECT_EQ(mpz_cmp(from_words(res, 3).z, want.z), 0) << "95bit exp " << w.exp << " k " << w.k;
  }
}

// ---- the Montgomery steps ----

u32 inverse_of(u32 q0) { return montgomery_inverse(q0); }

// a^2 2^bit R^-1 mod q, R = 2^96.
big montgomery_expected(const big &a, const big &q, u32 bit) {
  big r, rinv;
  mpz_mul(r.z, a.z, a.z);
  mpz_mul_2exp(r.z, r.z, bit);
  if (!mpz_invert(rinv.z, pow2(96).z, q.z)) ADD_FAILURE() << "even modulus";
  mpz_mul(r.z, r.z, rinv.z);
  mpz_mod(r.z, r.z, q.z);
  return r;
}

// zebul_75's step keeps a < 2q without a subtraction for q up to 2^93: at
// the largest residue a = 2q - 1 and moduli at 2^93, at 2^76 (one level
// above the kernel) and below, the result must stay below 2q and be right
// modulo q.
TEST(MontgomeryBound, LazyStepStaysBelowTwiceTheModulusUpTo2To93) {
  std::mt19937_64 rng(test_seed() + 75);
  std::vector<big> moduli = extreme_moduli(93, rng, 20);
  for (const big &m : extreme_moduli(76, rng, 20)) moduli.push_back(m);
  for (const big &m : extreme_moduli(40, rng, 5)) moduli.push_back(m);
  for (const big &qv : moduli) {
    u32 q[3];
    to_words(qv, q, 3);
    u32 qinv = inverse_of(q[0]);
    big twice;
    mpz_mul_2exp(twice.z, qv.z, 1);
    for (long d : {1L, 2L, 3L, 1000L}) {
      big av = plus(twice, -d);
      for (u32 bit = 0; bit <= 1; bit++) {
        u32 a[3];
        to_words(av, a, 3);
        montgomery75_step(a, q, qinv, bit ? STEP_BITS_END | 1 : 1);
        big got = from_words(a, 3);
        ASSERT_LT(mpz_cmp(got.z, twice.z), 0) << "the residue left [0, 2q)";
        mpz_mod(got.z, got.z, qv.z);
        ASSERT_EQ(mpz_cmp(got.z, montgomery_expected(av, qv, bit).z), 0) << "bit " << bit;
      }
    }
    // the way out of Montgomery form reduces fully from up to 2q - 1
    u32 a[3], v[3];
    to_words(plus(twice, -1), a, 3);
    montgomery_finish(a, q, qinv, v);
    big want;
    mpz_mod(want.z, plus(twice, -1).z, qv.z);
    big rinv;
    ASSERT_TRUE(mpz_invert(rinv.z, pow2(96).z, qv.z));
    mpz_mul(want.z, want.z, rinv.z);
    mpz_mod(want.z, want.z, qv.z);
    ASSERT_EQ(mpz_cmp(from_words(v, 3).z, want.z), 0);
  }
}

// zebul_95's step at moduli up to 2^96 - 1 and a = q - 1: below q after each
// of its two conditional subtractions.
TEST(MontgomeryBound, FullStepStaysBelowTheModulusUpTo2To96) {
  std::mt19937_64 rng(test_seed() + 95);
  std::vector<big> moduli = extreme_moduli(96, rng, 20);
  for (const big &m : extreme_moduli(95, rng, 10)) moduli.push_back(m);
  for (const big &qv : moduli) {
    u32 q[3];
    to_words(qv, q, 3);
    u32 qinv = inverse_of(q[0]);
    for (long d : {1L, 2L, 7L}) {
      big av = plus(qv, -d);
      for (u32 bit = 0; bit <= 1; bit++) {
        u32 a[3];
        to_words(av, a, 3);
        montgomery96_step(a, q, qinv, bit);
        big got = from_words(a, 3);
        ASSERT_LT(mpz_cmp(got.z, qv.z), 0);
        ASSERT_EQ(mpz_cmp(got.z, montgomery_expected(av, qv, bit).z), 0) << "bit " << bit;
      }
    }
  }
}

// ---- the float digit estimates ----

// fld_digit against X = (W 2^64 + L) / q' for the low words L at both ends:
// never above floor(X) with L = 0, short of floor(X) with L = 2^64 - 1 by
// less than 3 2^-21 X + 1 + 2^-31 (so by at most floor(3 2^-21 X) + 1).
TEST(FloatEstimate, DigitOf32BitLimbsAtTheExtremes) {
  std::mt19937_64 rng(test_seed() + 32);
  int checked = 0;
  const u32 windows[][3] = {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                            {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
                            {7, 0xFFFFFFFFu, 0xFFFFFFFFu},
                            {2, 0, 0},
                            {0, 0x80000000u, 0},
                            {0, 0, 0xFFFFFFFFu},
                            {0, 0, 1}};
  for (const big &qv : extreme_moduli(96, rng, 200)) {
    mod96 m;
    u32 q[3];
    to_words(qv, q, 3);
    mod96_normalise(&m, q);
    mod96_setup_float(&m);
    std::vector<std::vector<u32>> ws;
    for (const auto &w : windows) ws.push_back({w[0], w[1], w[2]});
    // the windows of the long division's remainders: up to 3 q' at a position
    for (int t = 1; t <= 3; t++) {
      big r;
      mpz_mul_ui(r.z, qv.z, t);
      mpz_mul_2exp(r.z, r.z, 32);
      mpz_sub_ui(r.z, r.z, 1);
      u32 w[5];
      to_words(r, w, 5);
      ws.push_back({w[4], w[3], w[2]});
    }
    for (const auto &w : ws) {
      u64 d = fld_digit(&m, w[0], w[1], w[2]);
      big W = from_words(std::vector<u32>{w[2], w[1], w[0]}.data(), 3), lo, hi;
      mpz_mul_2exp(lo.z, W.z, 64);
      mpz_add(hi.z, lo.z, plus(pow2(64), -1).z);
      mpz_fdiv_q(lo.z, lo.z, qv.z);
      mpz_fdiv_q(hi.z, hi.z, qv.z);
      // The long division asks for digits below 2^35 (sub_mul_shifted);
      // the conversion to an integer saturates far above that.
      if (mpz_sizeinbase(hi.z, 2) > 36) continue;
      big dz;
      mpz_set_ui(dz.z, d);
      ASSERT_LE(mpz_cmp(dz.z, lo.z), 0) << "the digit estimate exceeds the digit";
      // floor(X) - d <= floor(3 2^-21 X) + 1, X below hi + 1
      big slack;
      mpz_mul_ui(slack.z, hi.z, 3);
      mpz_add_ui(slack.z, slack.z, 3);
      mpz_fdiv_q_2exp(slack.z, slack.z, 21);
      mpz_add_ui(slack.z, slack.z, 1);
      big shortfall;
      mpz_sub(shortfall.z, hi.z, dz.z);
      ASSERT_LE(mpz_cmp(shortfall.z, slack.z), 0) << "the digit estimate is short by too much";
      checked++;
    }
  }
  EXPECT_GT(checked, 1000);  // the domain filter left the extremes in
}

// The same for 24-bit limbs: never above floor(X), short by less than
// 1.375 2^-20 X + 1 + 2^-23.
TEST(FloatEstimate, DigitOf24BitLimbsAtTheExtremes) {
  std::mt19937_64 rng(test_seed() + 24);
  int checked = 0;
  for (const big &qv : extreme_moduli(72, rng, 200)) {
    u32 q[3];
    to_words(qv, q, 3, 24);
    mod72 m;
    mod72_setup(&m, q);
    ASSERT_EQ(m.shift, 0);
    std::vector<std::vector<u32>> ws = {{0xFFFFFFu, 0xFFFFFFu, 0xFFFFFFu},
                                        {0, 0xFFFFFFu, 0xFFFFFFu},
                                        {7, 0xFFFFFFu, 0xFFFFFFu},
                                        {2, 0, 0},
                                        {0, 0x800000u, 0},
                                        {0, 0, 1}};
    for (int t = 1; t <= 3; t++) {
      big r;
      mpz_mul_ui(r.z, qv.z, t);
      mpz_mul_2exp(r.z, r.z, 24);
      mpz_sub_ui(r.z, r.z, 1);
      u32 w[5];
      to_words(r, w, 5, 24);
      ws.push_back({w[4], w[3], w[2]});
    }
    for (const auto &w : ws) {
      u32 d = fld_digit72(&m, w[0], w[1], w[2]);
      big W = from_words(std::vector<u32>{w[2], w[1], w[0]}.data(), 3, 24), lo, hi;
      mpz_mul_2exp(lo.z, W.z, 48);
      mpz_add(hi.z, lo.z, plus(pow2(48), -1).z);
      mpz_fdiv_q(lo.z, lo.z, qv.z);
      mpz_fdiv_q(hi.z, hi.z, qv.z);
      // Digits of the 24-bit long division stay below 2^28.
      if (mpz_sizeinbase(hi.z, 2) > 29) continue;
      ASSERT_GE(mpz_cmp_ui(lo.z, d), 0) << "the digit estimate exceeds the digit";
      // floor(X) - d <= floor(11 2^-23 X) + 1, X below hi + 1
      big slack, shortfall;
      mpz_add_ui(slack.z, hi.z, 1);
      mpz_mul_ui(slack.z, slack.z, 11);
      mpz_fdiv_q_2exp(slack.z, slack.z, 23);
      mpz_add_ui(slack.z, slack.z, 1);
      mpz_sub_ui(shortfall.z, hi.z, d);
      ASSERT_LE(mpz_cmp(shortfall.z, slack.z), 0) << "the digit estimate is short by too much";
      checked++;
    }
  }
  EXPECT_GT(checked, 1000);  // the domain filter left the extremes in
}

// ---- the positions of the long division ----

// One position of a long division as fld_position and fld_position72 take it:
// limbs of `bits` bits, the modulus q' (top bit at 32 * 3 - 1 or 24 * 3 - 1),
// position j of n limbs.
struct position_case {
  big R;  // the remainder on entry
  int j, n;
};

// The entries that make the two digits largest and leave the most behind,
// from the bound's proof: X = R / (q' B^j) just below 3 B (the previous
// position's bound: the largest first digit, and with it the largest
// shortfall of its estimate), with the low words all ones (the words the
// estimate leaves out) or all zeros, a run of entries below it, random ones
// in the top eighth below it; and the first position's largest R = B^n - 1.
std::vector<position_case> position_cases(const big &qv, int bits, std::mt19937_64 &rng) {
  const int n = 6, j = 1;
  std::vector<position_case> cases;
  big top;  // 3 q' B^(j+1)
  mpz_mul_ui(top.z, qv.z, 3);
  mpz_mul_2exp(top.z, top.z, bits * (j + 1));
  cases.push_back({plus(top, -1), j, n});
  big zeros;
  mpz_sub(zeros.z, top.z, pow2(bits * j).z);
  cases.push_back({zeros, j, n});
  for (int k = 1; k < bits * (j + 1); k += 7) {
    big r;
    mpz_sub(r.z, top.z, pow2(k).z);
    cases.push_back({r, j, n});
  }
  for (int i = 0; i < 40; i++) {
    big r, t;
    mpz_fdiv_q_2exp(t.z, top.z, 3);  // an eighth of 3 q' B^(j+1)
    mpz_set_ui(r.z, (u32)rng());
    mpz_mul(r.z, r.z, t.z);
    mpz_fdiv_q_2exp(r.z, r.z, 32);
    mpz_sub(r.z, top.z, r.z);
    mpz_sub_ui(r.z, r.z, 1);
    cases.push_back({r, j, n});
  }
  cases.push_back({plus(pow2(bits * n), -1), n - 4, n});
  return cases;
}

// What a position did to R: the two digits' sum D (R_before - R_after =
// D q' B^j exactly), R_after below 3 q' B^j, the first digit (fld_digit's
// estimate of the entry window, which the position takes first) at most
// floor(X) and both digits below the limit of the subtraction.
void check_position(const big &qv, int bits, const position_case &c, const big &after, u64 first,
                    u64 digit_limit, u64 *largest_first) {
  big unit, D, rem, bound, X;
  mpz_mul_2exp(unit.z, qv.z, bits * c.j);  // q' B^j
  mpz_sub(D.z, c.R.z, after.z);
  mpz_fdiv_qr(D.z, rem.z, D.z, unit.z);
  ASSERT_EQ(mpz_sgn(rem.z), 0) << "the position changed R by other than a multiple of q' B^j";
  ASSERT_GE(mpz_sgn(D.z), 0);
  ASSERT_GE(mpz_sgn(after.z), 0);
  mpz_mul_ui(bound.z, unit.z, 3);
  ASSERT_LT(mpz_cmp(after.z, bound.z), 0) << "R is not below 3 q' B^j after the two digits";
  mpz_fdiv_q(X.z, c.R.z, unit.z);
  ASSERT_GE(mpz_cmp_ui(X.z, first), 0) << "the first digit exceeds floor(X)";
  ASSERT_LT(first, digit_limit) << "the first digit is beyond what the subtraction takes";
  big second;
  mpz_sub_ui(second.z, D.z, first);
  ASSERT_GE(mpz_sgn(second.z), 0);
  ASSERT_LT(mpz_cmp_ui(second.z, digit_limit), 0) << "the second digit is beyond the subtraction";
  *largest_first = std::max(*largest_first, first);
}

// fld_position (32-bit limbs): below 3 q' at each position after its two
// digits, and every digit below 2^35 (sub_mul_shifted's precondition), at the
// entries that maximise them, for moduli at both ends of [2^95, 2^96); the
// quotient it accumulates is the digits' sum.
TEST(LongDivision, PositionOf32BitLimbsEndsBelowThreeModuliWithDigitsBelow2To35) {
  std::mt19937_64 rng(test_seed() + 3);
  u64 largest_first = 0;
  for (const big &qv : extreme_moduli(96, rng, 40)) {
    u32 q[3];
    to_words(qv, q, 3);
    mod96 m;
    ASSERT_EQ(mod96_normalise(&m, q), 0);
    mod96_setup_float(&m);
    for (const position_case &c : position_cases(qv, 32, rng)) {
      u32 R[7], quotient[4] = {0, 0, 0, 0};
      to_words(c.R, R, 7);
      ASSERT_EQ(R[6], 0u);
      u64 first = fld_digit(&m, R[c.j + 4], R[c.j + 3], R[c.j + 2]);
      fld_position(&m, R, c.j, c.n, quotient);
      ASSERT_NO_FATAL_FAILURE(
          check_position(qv, 32, c, from_words(R, 7), first, 1ull << 35, &largest_first));
      big D, unit;
      mpz_mul_2exp(unit.z, qv.z, 32 * c.j);
      mpz_sub(D.z, c.R.z, from_words(R, 7).z);
      mpz_fdiv_q(D.z, D.z, unit.z);
      mpz_mul_2exp(D.z, D.z, 32 * c.j);
      ASSERT_EQ(mpz_cmp(from_words(quotient, 4).z, D.z), 0) << "the quotient is not the digits";
    }
  }
  // the entries reached the top of the digit's range: X near 3 2^32
  EXPECT_GT(largest_first, 0x2FFF00000ull);
}

// fld_position72 (24-bit limbs): the same below 3 q' and digits below 2^28
// (sub_mul_shifted72's precondition), for moduli at both ends of
// [2^71, 2^72).
TEST(LongDivision, PositionOf24BitLimbsEndsBelowThreeModuliWithDigitsBelow2To28) {
  std::mt19937_64 rng(test_seed() + 4);
  u64 largest_first = 0;
  for (const big &qv : extreme_moduli(72, rng, 40)) {
    u32 q[3];
    to_words(qv, q, 3, 24);
    mod72 m;
    mod72_setup(&m, q);
    ASSERT_EQ(m.shift, 0);
    for (const position_case &c : position_cases(qv, 24, rng)) {
      u32 R[7];
      to_words(c.R, R, 7, 24);
      ASSERT_EQ(R[6], 0u);
      u64 first = fld_digit72(&m, R[c.j + 4], R[c.j + 3], R[c.j + 2]);
      fld_position72(&m, R, c.j);
      for (int i = 0; i < 7; i++) ASSERT_LE(R[i], LIMB24_MASK) << "limb " << i;
      ASSERT_NO_FATAL_FAILURE(
          check_position(qv, 24, c, from_words(R, 7, 24), first, 1ull << 28, &largest_first));
    }
  }
  EXPECT_GT(largest_first, 0x2FFF000ull);  // X near 3 2^24
}

// shr144 at every shift against GMP, for limbs all ones, single bits and
// random limbs.
TEST(Shift144, EveryShiftMatchesTheWideShift) {
  std::mt19937_64 rng(test_seed() + 144);
  std::vector<big> values = {plus(pow2(144), -1), pow2(143), pow2(0), pow2(71), pow2(72)};
  for (int i = 0; i < 50; i++) {
    big v;
    for (int w = 0; w < 5; w++) {
      mpz_mul_2exp(v.z, v.z, 32);
      mpz_add_ui(v.z, v.z, (u32)rng());
    }
    mpz_fdiv_r_2exp(v.z, v.z, 144);
    values.push_back(v);
  }
  for (const big &v : values) {
    for (int s = 0; s < 72; s++) {
      u32 x[6];
      to_words(v, x, 6, 24);
      shr144(x, s);
      big want;
      mpz_fdiv_q_2exp(want.z, v.z, s);
      ASSERT_EQ(mpz_cmp(from_words(x, 6, 24).z, want.z), 0) << "s " << s;
    }
  }
}

}  // namespace
