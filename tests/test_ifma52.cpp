// The AVX-512 IFMA kernel's arithmetic (gpu/ifma52_arith.h) against GMP:
// each piece at the edges of its bounds, eight lanes of different sizes at
// once, and whole groups at every size of q from 1 to 97 bits. Skipped on a
// processor without AVX-512F and IFMA. Random cases print their seed;
// TOVRIK_TEST_SEED replays them.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "gpu/cpu_features.h"
#include "gpu/ifma52_arith.h"

namespace {

typedef unsigned __int128 u128;

const cpu_feature_mask NEEDS = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA;

#define SKIP_WITHOUT_IFMA()                                                                    \
  if ((cpu_features() & NEEDS) != NEEDS) {                                                     \
    GTEST_SKIP() << "the processor lacks " << cpu_feature_names(NEEDS & ~cpu_features()).text; \
  }

unsigned long test_seed() {
  const char *v = getenv("TOVRIK_TEST_SEED");
  return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : 20261226;
}

const u128 ONE = 1;

void mpz_from_u128(mpz_t z, u128 x) {
  mpz_set_ui(z, (unsigned long)(uint64_t)(x >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, (unsigned long)(uint64_t)x);
}

std::string text(u128 x) {
  char buf[64];
  mpz_t z;
  mpz_init(z);
  mpz_from_u128(z, x);
  mpz_get_str(buf, 10, z);
  mpz_clear(z);
  return buf;
}

bool equal(const mpz_t z, u128 x) {
  mpz_t t;
  mpz_init(t);
  mpz_from_u128(t, x);
  const bool same = mpz_cmp(t, z) == 0;
  mpz_clear(t);
  return same;
}

// An odd q of `bits` bits (1 .. 100): random, or near the bottom or the top
// of its size.
u128 odd_of_size(std::mt19937_64 &rng, int bits) {
  const u128 top = ONE << (bits - 1);
  u128 q = (((u128)rng() << 64) | rng()) & (top - 1);
  switch (rng() % 4) {
    case 0: q = rng() % 8; break;
    case 1: q = ~(u128)(rng() % 8); break;
    default: break;
  }
  return (top | (q & (top - 1))) | 1;
}

// Lanes of sizes from 1 bit to `most`, the edges among them.
void moduli(std::mt19937_64 &rng, int most, u128 *q) {
  for (int l = 0; l < IFMA52_LANES; l++) q[l] = odd_of_size(rng, 1 + (int)(rng() % most));
  if (rng() % 4 == 0) q[rng() % IFMA52_LANES] = 1;
  if (rng() % 4 == 0) q[rng() % IFMA52_LANES] = (ONE << most) - 1;
}

// R^-1 mod q, R = 2^104.
void r_inverse(mpz_t rinv, const mpz_t q) {
  mpz_set_ui(rinv, 1);
  mpz_mul_2exp(rinv, rinv, 104);
  ASSERT_NE(mpz_invert(rinv, rinv, q), 0);
}

}  // namespace

// q = 2 k exp + 1 through the limbs for every k < 2^64 and exp < 2^32, and
// ninv q = -1 mod 2^52.
TEST(IfmaArithmetic, CandidatesAndInverses) {
  SKIP_WITHOUT_IFMA();
  std::mt19937_64 rng(test_seed() + 1);
  for (int n = 0; n < 20000; n++) {
    const uint32_t exp = n % 100 == 0 ? 0xFFFFFFFFu : (uint32_t)(rng() >> (rng() % 32)) | 1;
    uint64_t k[IFMA52_LANES];
    for (int l = 0; l < IFMA52_LANES; l++) k[l] = rng() >> (rng() % 64);
    if (n % 50 == 0) k[rng() % IFMA52_LANES] = ~(uint64_t)0;
    if (n % 50 == 1) k[rng() % IFMA52_LANES] = 0;
    u128 q[IFMA52_LANES];
    uint64_t ninv[IFMA52_LANES];
    ifma52_candidates_lanes(exp, k, q, ninv);
    for (int l = 0; l < IFMA52_LANES; l++) {
      const u128 want = (u128)k[l] * (2 * (uint64_t)exp) + 1;
      ASSERT_EQ(text(q[l]), text(want)) << "exp " << exp << " k " << k[l];
      ASSERT_LT(ninv[l], ONE << 52);
      ASSERT_EQ(((uint64_t)want * ninv[l]) & IFMA52_MASK, IFMA52_MASK) << text(want);
    }
  }
}

// The step for a up to 4q - 1 and q from 1 to 2^100 - 1 (the bound of its
// proof), both doublings: the result is a^2 2^b R^-1 mod q and below
// 2^(b+1) q, so below 4q for the next step.
TEST(IfmaArithmetic, StepsAgreeWithGmpAtTheirBounds) {
  SKIP_WITHOUT_IFMA();
  const unsigned long seed = test_seed() + 2;
  std::mt19937_64 rng(seed);
  mpz_t qz, az, want, rinv;
  mpz_inits(qz, az, want, rinv, NULL);
  for (int n = 0; n < 40000; n++) {
    u128 q[IFMA52_LANES], a[IFMA52_LANES], in[IFMA52_LANES];
    moduli(rng, 100, q);
    for (int l = 0; l < IFMA52_LANES; l++) {
      const u128 choices[] = {0,
                              1,
                              4 * q[l] - 1,
                              4 * q[l] - 2,
                              2 * q[l] - 1,
                              q[l],
                              (((u128)rng() << 64) | rng()) % (4 * q[l])};
      in[l] = a[l] = choices[rng() % 7];
    }
    const int b = (int)(rng() % 2);
    ifma52_square_lanes(q, a, b);
    for (int l = 0; l < IFMA52_LANES; l++) {
      mpz_from_u128(qz, q[l]);
      r_inverse(rinv, qz);
      mpz_from_u128(az, in[l]);
      mpz_mul(want, az, az);
      mpz_mul(want, want, rinv);
      mpz_mul_2exp(want, want, b);
      mpz_mod(want, want, qz);
      ASSERT_LT(a[l], (2 * q[l]) << b) << "seed " << seed << " q " << text(q[l]);
      mpz_from_u128(az, a[l]);
      mpz_mod(az, az, qz);
      ASSERT_EQ(mpz_cmp(az, want), 0) << "seed " << seed << " case " << n << " lane " << l << " q "
                                      << text(q[l]) << " a " << text(in[l]) << " b " << b;
    }
  }
  mpz_clears(qz, az, want, rinv, NULL);
}

// The end for a up to 4q - 1: a R^-1 mod q, fully reduced (a = 0 and a
// multiple of q give 0, not q).
TEST(IfmaArithmetic, EndsAreFullyReduced) {
  SKIP_WITHOUT_IFMA();
  const unsigned long seed = test_seed() + 3;
  std::mt19937_64 rng(seed);
  mpz_t qz, az, want, rinv;
  mpz_inits(qz, az, want, rinv, NULL);
  for (int n = 0; n < 40000; n++) {
    u128 q[IFMA52_LANES], a[IFMA52_LANES], v[IFMA52_LANES];
    moduli(rng, 100, q);
    for (int l = 0; l < IFMA52_LANES; l++) {
      const u128 choices[] = {
          0,        1,    4 * q[l] - 1, 3 * q[l],
          2 * q[l], q[l], q[l] - 1,     (((u128)rng() << 64) | rng()) % (4 * q[l])};
      a[l] = choices[rng() % 8];
    }
    ifma52_out_lanes(q, a, v);
    for (int l = 0; l < IFMA52_LANES; l++) {
      mpz_from_u128(qz, q[l]);
      r_inverse(rinv, qz);
      mpz_from_u128(az, a[l]);
      mpz_mul(want, az, rinv);
      mpz_mod(want, want, qz);
      ASSERT_TRUE(equal(want, v[l]))
          << "seed " << seed << " q " << text(q[l]) << " a " << text(a[l]) << " got " << text(v[l]);
    }
  }
  mpz_clears(qz, az, want, rinv, NULL);
}

// The start 2^(j + 104) mod q below 3q, the lanes' sizes apart (each its
// own shifts, the rounds the smallest one's), q from 1 to 2^100 - 1, j over
// the limits the group uses and far past them.
TEST(IfmaArithmetic, StartValuesAgreeWithGmp) {
  SKIP_WITHOUT_IFMA();
  const unsigned long seed = test_seed() + 4;
  std::mt19937_64 rng(seed);
  mpz_t qz, want;
  mpz_inits(qz, want, NULL);
  for (int n = 0; n < 40000; n++) {
    u128 q[IFMA52_LANES], r[IFMA52_LANES];
    moduli(rng, 100, q);
    const uint32_t j = n % 4 == 0 ? (uint32_t)(rng() % 300) : (uint32_t)(rng() % 93);
    int e_min = 0;
    ifma52_start_lanes(j, q, r, &e_min);
    for (int l = 0; l < IFMA52_LANES; l++) {
      mpz_from_u128(qz, q[l]);
      mpz_ui_pow_ui(want, 2, 104 + j);
      mpz_mod(want, want, qz);
      ASSERT_LT(r[l], 3 * q[l]) << "seed " << seed << " j " << j << " q " << text(q[l]);
      const u128 reduced = r[l] % q[l];
      ASSERT_TRUE(equal(want, reduced))
          << "seed " << seed << " case " << n << " j " << j << " q " << text(q[l]);
    }
  }
  mpz_clears(qz, want, NULL);
}

// The limit of j and the rounds it costs: two rounds from q >= 2^40 on.
TEST(IfmaArithmetic, StartLimitAndRounds) {
  const struct {
    int e_min;
    uint32_t limit;
    int rounds;  // at j = limit
  } cases[] = {{0, 32, 3},  {1, 32, 3},  {39, 32, 3}, {40, 32, 2}, {41, 33, 2},
               {60, 52, 2}, {64, 56, 2}, {90, 82, 2}, {96, 88, 2}, {100, 92, 2}};
  for (const auto &c : cases) {
    EXPECT_EQ(ifma52_start_limit(c.e_min), c.limit) << c.e_min;
    EXPECT_EQ(ifma52_start_rounds(c.limit, c.e_min), c.rounds) << c.e_min;
    EXPECT_LE((int)c.limit + 104 - c.e_min, c.rounds * IFMA52_SHIFT_MAX) << c.e_min;
  }
}

// Whole groups: every lane of its own size from 1 to 97 bits (the largest
// q a batch holds) for exponents that give them, against GMP; a lane of
// each size at the bottom and the top of its size now and then.
TEST(IfmaGroups, EveryLaneOfEverySizeMatchesGmp) {
  SKIP_WITHOUT_IFMA();
  const unsigned long seed = test_seed() + 5;
  std::mt19937_64 rng(seed);
  mpz_t p, q, r;
  mpz_inits(p, q, r, NULL);
  std::vector<uint64_t> k(IFMA52_GROUP);
  std::vector<u128> res(IFMA52_GROUP), qs(IFMA52_GROUP);
  for (int g = 0; g < 3000; g++) {
    // An exponent of 2 to 32 bits, prime.
    const int exp_bits = 2 + (int)(rng() % 31);
    mpz_set_ui(p, (rng() & ((1ull << exp_bits) - 1)) | (1ull << (exp_bits - 1)));
    mpz_nextprime(p, p);
    if (mpz_cmp_ui(p, 0xFFFFFFFFul) > 0) mpz_set_ui(p, 4294967291ul);
    const uint32_t exp = (uint32_t)mpz_get_ui(p);
    for (int l = 0; l < IFMA52_GROUP; l++) {
      const int bits = 1 + (int)(rng() % 97);
      // k with q = 2 k exp + 1 of `bits` bits where one exists (k < 2^64),
      // else a random k.
      const u128 lo = ((ONE << (bits - 1)) + 2 * (u128)exp - 2) / (2 * (u128)exp);
      u128 hi = ((ONE << bits) - 2) / (2 * (u128)exp);
      if (hi > ~(uint64_t)0) hi = ~(uint64_t)0;
      if (lo <= hi) {
        const u128 span = hi - lo + 1;
        switch (rng() % 4) {
          case 0: k[l] = (uint64_t)lo; break;
          case 1: k[l] = (uint64_t)hi; break;
          default: k[l] = (uint64_t)(lo + (((u128)rng() << 64) | rng()) % span); break;
        }
      } else {
        k[l] = rng() >> (rng() % 64);
      }
    }
    ifma52_group<IFMA52_VECTORS>(exp, k.data(), res.data(), qs.data(), -1);
    for (int l = 0; l < IFMA52_GROUP; l++) {
      const u128 want_q = (u128)k[l] * (2 * (uint64_t)exp) + 1;
      ASSERT_EQ(text(qs[l]), text(want_q)) << "seed " << seed << " lane " << l;
      mpz_from_u128(q, want_q);
      mpz_set_ui(r, 2);
      mpz_powm_ui(r, r, exp, q);
      ASSERT_TRUE(equal(r, res[l]))
          << "seed " << seed << " group " << g << " exp " << exp << " lane " << l << " k " << k[l];
    }
  }
  mpz_clears(p, q, r, NULL);
}
