// The candidate sieve against the examples and against two independent
// references: trial division of every candidate, and a per-prime strike
// whose first position comes from Fermat's little theorem.
#include <gtest/gtest.h>

#include <gmp.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"
#include "tests/test_support.h"

namespace {

class Sieve : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sieve_setup(), 0); }
  static void TearDownTestSuite() { sieve_release(); }
};

typedef unsigned __int128 u128;

u128 candidate(unsigned int exp, uint64_t k_start, uint64_t j) {
  return (u128)2 * exp * ((u128)k_start + (u128)j * CLASS_COUNT) + 1;
}

// Positions 0 .. positions-1 of the class that no table prime of index 4 ..
// sieve_primes-1 divides, by trial division of the whole candidate.
std::vector<uint32_t> survivors_by_trial_division(unsigned int exp, uint64_t k_start,
                                                  int sieve_primes, uint32_t positions) {
  std::vector<uint32_t> alive;
  for (uint32_t j = 0; j < positions; j++) {
    u128 q = candidate(exp, k_start, j);
    bool struck = false;
    for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes && !struck; i++) {
      struck = q % (u128)sieve.prime_table[i] == 0;
    }
    if (!struck) alive.push_back(j);
  }
  return alive;
}

uint64_t pow_mod(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1;
  b %= m;
  while (e) {
    if (e & 1) r = (uint64_t)((u128)r * b % m);
    b = (uint64_t)((u128)b * b % m);
    e >>= 1;
  }
  return r;
}

// The same set, faster: each prime strikes j0, j0 + p, ... with
// j0 = (-1 - 2*exp*k_start) * (2*exp*CLASS_COUNT)^(p-2) mod p, and every j0 is
// confirmed by dividing its candidate.
std::vector<uint32_t> survivors_by_strikes(unsigned int exp, uint64_t k_start, int sieve_primes,
                                           uint32_t positions) {
  std::vector<bool> struck(positions, false);
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
    uint64_t p = (uint64_t)sieve.prime_table[i];
    uint64_t ii = (uint64_t)((u128)2 * exp * k_start % p);
    uint64_t jj = (uint64_t)((u128)2 * exp * CLASS_COUNT % p);
    uint64_t j0 = (uint64_t)((u128)((p - 1 - ii) % p) * pow_mod(jj, p - 2, p) % p);
    EXPECT_EQ(candidate(exp, k_start, j0) % p, 0u) << p;
    for (uint64_t j = j0; j < positions; j += p) struck[j] = true;
  }
  std::vector<uint32_t> alive;
  for (uint32_t j = 0; j < positions; j++) {
    if (!struck[j]) alive.push_back(j);
  }
  return alive;
}

// Concatenates batches of `count` from the start of the class, each batch's
// offsets turned into class positions as the class runner does it.
std::vector<uint32_t> positions_from_batches(unsigned int exp, uint64_t k_start, int sieve_primes,
                                             int count, uint32_t positions) {
  sieve_start_class(exp, k_start, sieve_primes);
  std::vector<uint32_t> got;
  uint64_t first = 0;  // class position of offset 0 of the next batch
  while (got.empty() || got.back() < positions) {
    std::vector<uint32_t> batch(count);  // exactly sized: overruns show under ASan
    sieve_fill_batch(count, batch.data(), sieve_primes);
    for (int e = 0; e < count; e++) {
      if (e > 0) {
        EXPECT_GT(batch[e], batch[e - 1]);
      }
      got.push_back((uint32_t)(first + batch[e]));
    }
    first += (uint64_t)batch[count - 1] + 1;
  }
  while (!got.empty() && got.back() >= positions) got.pop_back();
  return got;
}

uint64_t class_start(unsigned int exp, int bit_min, int cls) {
  // A k_start of the given class near 2^bit_min, as the factoring run forms it.
  uint64_t k = k_for_bit_level(exp, bit_min);
  return k - k % CLASS_COUNT + (uint64_t)cls;
}

}  // namespace

TEST_F(Sieve, PrimeTable) {
  const int first[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
  for (int i = 0; i < 10; i++) EXPECT_EQ(sieve.prime_table[i], first[i]);
  EXPECT_EQ(sieve.prime_table[249], 1597);
  EXPECT_EQ(sieve.prime_table[250], 1601);
  EXPECT_EQ(sieve.prime_table[24999], 287137);
  EXPECT_EQ(sieve.prime_table[199999], 2750161);
  for (int i = 1; i < PRIME_TABLE_SIZE; i++)
    ASSERT_LT(sieve.prime_table[i - 1], sieve.prime_table[i]);
}

TEST_F(Sieve, PrimeTableIsEveryOddPrimeInOrder) {
  mpz_t p;
  mpz_init_set_ui(p, 2);
  for (int i = 0; i < PRIME_TABLE_SIZE; i++) {
    mpz_nextprime(p, p);
    ASSERT_EQ(mpz_get_ui(p), (unsigned long)sieve.prime_table[i]) << i;
  }
  mpz_clear(p);
}

TEST_F(Sieve, PrimesLimit) {
  const struct {
    unsigned int exp;
    int limit;
  } cases[] = {{1000003, 78497},  {1299709, 99998},      {2750159, 199998}, {2750161, 199999},
               {2750162, 200000}, {4294967291u, 200000}, {66362159, 200000}};
  for (const auto &c : cases) EXPECT_EQ(sieve_primes_limit(c.exp), c.limit) << c.exp;
}

TEST_F(Sieve, ByteBitPositions) {
  EXPECT_EQ(sieve.byte_bit_positions[0].count, 0);
  for (int j = 0; j < 8; j++) EXPECT_EQ(sieve.byte_bit_positions[0].position[j], 0);
  EXPECT_EQ(sieve.byte_bit_positions[255].count, 8);
  for (int j = 0; j < 8; j++) EXPECT_EQ(sieve.byte_bit_positions[255].position[j], j);
  const byte_bits &b150 = sieve.byte_bit_positions[150];
  EXPECT_EQ(b150.count, 4);
  const int expected[8] = {1, 2, 4, 7, 0, 0, 0, 0};
  for (int j = 0; j < 8; j++) EXPECT_EQ(b150.position[j], expected[j]);
}

TEST_F(Sieve, Masks) {
  for (int j = 0; j < 32; j++) {
    EXPECT_EQ(sieve.bit_set_mask[j], 1u << j);
    EXPECT_EQ(sieve.bit_clear_mask[j], ~(1u << j));
  }
  // Bits 193152 and 193153 are bits 0 and 1 of the last word.
  EXPECT_EQ(SIEVE_SIZE, 193154);
  EXPECT_EQ(193153 / 32, 6036);
  EXPECT_EQ(193153 % 32, 1);
  EXPECT_EQ(SIEVE_WORDS, 6037);
  EXPECT_EQ(SIEVE_BYTES, 24145);
}

TEST(ModDivide, Examples) {
  EXPECT_EQ(mod_divide(1, 13, 9), 9);
  EXPECT_EQ(mod_divide(7, 13, 0), 0);
  EXPECT_EQ(mod_divide(5, 23, 1), 14);  // 23 mod 5 = 3: the general path
  EXPECT_EQ(mod_divide(6, 13, 4), 5);   // 13 mod 6 = 1: the shortcut
  EXPECT_EQ(mod_divide(2, 13, 1), 7);
}

TEST(ModDivide, EveryCaseOfSmallPrimesAndRandomLargeOnes) {
  for (int p : {13, 17, 1597, 1601}) {
    for (int x = 1; x < p; x++) {
      for (int y = 0; y < p; y += (p > 100 ? 37 : 1)) {
        int r = mod_divide(x, p, y);
        ASSERT_TRUE(r >= 0 && r < p && (int64_t)r * x % p == y) << x << " " << p << " " << y;
      }
    }
  }
  unsigned seed = 12345;
  if (const char *s = getenv("TOVRIK_TEST_SEED")) seed = (unsigned)atoi(s);
  std::mt19937 rng(seed);
  for (int p : {287137, 2750161}) {
    for (int n = 0; n < 20000; n++) {
      int x = 1 + (int)(rng() % (unsigned)(p - 1)), y = (int)(rng() % (unsigned)p);
      int r = mod_divide(x, p, y);
      ASSERT_TRUE(r >= 0 && r < p && (int64_t)r * x % p == y)
          << "seed " << seed << ": " << x << " " << p << " " << y;
    }
  }
}

TEST_F(Sieve, StartOffsetsOfTheExampleClass) {
  std::string out = capture_stdout([] { sieve_start_class(1000003, 576459021600ULL, 25000); });
  EXPECT_EQ(out, "");  // the self-check never fails
  const struct {
    int index, p, k;
  } cases[] = {{4, 13, 8},  {5, 17, 13},       {6, 19, 18},     {7, 23, 1},
               {8, 29, 22}, {249, 1597, 1065}, {250, 1601, 448}};
  for (const auto &c : cases) {
    EXPECT_EQ(sieve.prime_table[c.index], c.p);
    EXPECT_EQ(sieve.k_init[c.index], c.k) << c.p;
    EXPECT_EQ(candidate(1000003, 576459021600ULL, (uint64_t)c.k) % (u128)c.p, 0u);
  }
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < 25000; i++) {
    ASSERT_GE(sieve.k_init[i], 0);
    ASSERT_LT(sieve.k_init[i], sieve.prime_table[i]);
  }
  EXPECT_EQ(sieve.sieve_next_bit, SIEVE_SIZE);
  // The template: bit b is clear exactly when 13, 17, 19 or 23 divides.
  for (uint32_t b = 0; b < SIEVE_SIZE; b++) {
    u128 q = candidate(1000003, 576459021600ULL, b);
    bool struck = q % 13 == 0 || q % 17 == 0 || q % 19 == 0 || q % 23 == 0;
    bool set = sieve.sieve_pattern[b / 32] & (1u << (b % 32));
    ASSERT_EQ(set, !struck) << b;
  }
}

TEST_F(Sieve, ExampleBatches) {
  std::vector<uint32_t> first(256), second(256);
  sieve_start_class(1000003, 576459021600ULL, 25000);
  sieve_fill_batch(256, first.data(), 25000);
  EXPECT_EQ(sieve.sieve_next_bit, 1174);
  sieve_fill_batch(256, second.data(), 25000);
  const uint32_t first_head[] = {2, 5, 6, 7, 11, 15, 17, 28};
  for (int e = 0; e < 8; e++) EXPECT_EQ(first[e], first_head[e]);
  EXPECT_EQ(first[255], 1173u);
  const uint32_t second_head[] = {7, 14, 15, 18};
  for (int e = 0; e < 4; e++) EXPECT_EQ(second[e], second_head[e]);
  EXPECT_EQ(second[255], 1310u);

  std::vector<uint32_t> shallow(256);
  sieve_start_class(1000003, 576459021600ULL, 250);
  sieve_fill_batch(256, shallow.data(), 250);
  const uint32_t shallow_head[] = {2, 3, 5, 6, 7, 11, 14, 15};
  for (int e = 0; e < 8; e++) EXPECT_EQ(shallow[e], shallow_head[e]);
  EXPECT_EQ(shallow[255], 712u);
}

TEST_F(Sieve, ExamplePositionsStruckAsStated) {
  // Position 0 by 317, position 1 by 23, position 3 by 46091.
  EXPECT_EQ(candidate(1000003, 576459021600ULL, 0) % 317, 0u);
  EXPECT_EQ(candidate(1000003, 576459021600ULL, 1) % 23, 0u);
  EXPECT_EQ(candidate(1000003, 576459021600ULL, 3) % 46091, 0u);
}

TEST_F(Sieve, ReferencesAgree) {
  const unsigned int exp = 66362159;
  uint64_t k_start = class_start(exp, 64, 1391);
  EXPECT_EQ(survivors_by_trial_division(exp, k_start, 2000, 30000),
            survivors_by_strikes(exp, k_start, 2000, 30000));
}

// The concatenated batches are exactly the surviving positions of the
// class, none missed and none twice.
struct EquivalenceCase {
  unsigned int exp;
  int bit_min, cls, sieve_primes, count;
  uint32_t positions;
  bool trial;  // also compare against trial division (slow: small cases)
};

void PrintTo(const EquivalenceCase &c, std::ostream *os) {
  *os << c.exp << "_" << c.cls << "_" << c.sieve_primes << "_" << c.count;
}

class SieveEquivalence : public Sieve, public testing::WithParamInterface<EquivalenceCase> {};

TEST_P(SieveEquivalence, BatchesAreExactlyTheSurvivors) {
  const EquivalenceCase &c = GetParam();
  uint64_t k_start = class_start(c.exp, c.bit_min, c.cls);
  std::vector<uint32_t> expected =
      survivors_by_strikes(c.exp, k_start, c.sieve_primes, c.positions);
  if (c.trial) {
    ASSERT_EQ(expected, survivors_by_trial_division(c.exp, k_start, c.sieve_primes, c.positions));
  }
  EXPECT_EQ(positions_from_batches(c.exp, k_start, c.sieve_primes, c.count, c.positions), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SieveEquivalence,
    testing::Values(EquivalenceCase{66362159, 64, 1391, 250, 1, 3000, true},
                    EquivalenceCase{66362159, 64, 1391, 251, 33, 60000, true},
                    EquivalenceCase{66362159, 64, 1391, 250, 34, 420000, false},
                    EquivalenceCase{66362159, 64, 3387, 25000, 256, 420000, false},
                    EquivalenceCase{66362159, 64, 3387, 25000, 34, 4000, true},
                    EquivalenceCase{66362159, 70, 4619, 200000, 917504, 4200000, false},
                    EquivalenceCase{66362159, 70, 11, 200000, 1000, 1500, true},
                    EquivalenceCase{1000003, 60, 0, 78497, 100000, 900000, false},
                    EquivalenceCase{1000003, 60, 7, 25000, 33, 500000, false},
                    EquivalenceCase{3321928619u, 90, 2011, 200000, 65536, 700000, false},
                    EquivalenceCase{3321928619u, 90, 2011, 251, 256, 2000, true},
                    EquivalenceCase{50804297, 67, 3387, 25000, 917504, 5000000, false}));

TEST_F(Sieve, CountsUpToThirtyThreeNeverUseTheWordPhaseAndAgree) {
  const unsigned int exp = 66362159;
  uint64_t k_start = class_start(exp, 64, 3387);
  std::vector<uint32_t> a = positions_from_batches(exp, k_start, 25000, 33, 250000);
  std::vector<uint32_t> b = positions_from_batches(exp, k_start, 25000, 917, 250000);
  EXPECT_EQ(a, b);
}

TEST_F(Sieve, BatchEndingOnTheLastBitOfABlock) {
  // Find a class whose last position of block 0 and first of block 1 both
  // survive; a batch that ends exactly on bit SIEVE_SIZE-1 then leaves the
  // block used up, and the next batch starts with offset 0.
  const unsigned int exp = 66362159;
  for (int cls = 0; cls < CLASS_COUNT; cls++) {
    uint64_t k_start = class_start(exp, 64, cls);
    std::vector<uint32_t> alive = survivors_by_strikes(exp, k_start, 1000, SIEVE_SIZE + 1);
    if (alive.size() < 2 || alive[alive.size() - 2] != SIEVE_SIZE - 1 || alive.back() != SIEVE_SIZE)
      continue;
    int in_block = (int)alive.size() - 1;
    sieve_start_class(exp, k_start, 1000);
    std::vector<uint32_t> batch(in_block);
    sieve_fill_batch(in_block, batch.data(), 1000);
    EXPECT_EQ(batch.back(), (uint32_t)SIEVE_SIZE - 1);
    EXPECT_EQ(sieve.sieve_next_bit, SIEVE_SIZE);
    std::vector<uint32_t> next(1);
    sieve_fill_batch(1, next.data(), 1000);
    EXPECT_EQ(next[0], 0u);
    return;
  }
  FAIL() << "no class with both boundary positions alive";
}

TEST_F(Sieve, LargePrimeMissesABlockAndItsOffsetDrops) {
  const unsigned int exp = 66362159;
  uint64_t k_start = class_start(exp, 64, 3387);
  sieve_start_class(exp, k_start, 200000);
  // A table prime above SIEVE_SIZE whose first strike lies beyond block 0.
  int index = -1;
  for (int i = PRIME_TABLE_SIZE - 1; i >= SIEVE_SPLIT; i--) {
    if (sieve.prime_table[i] > SIEVE_SIZE && sieve.k_init[i] >= 2 * SIEVE_SIZE) {
      index = i;
      break;
    }
  }
  ASSERT_GE(index, 0);
  int before = sieve.k_init[index];
  std::vector<uint32_t> batch(1);
  sieve_fill_batch(1, batch.data(), 200000);  // sieves block 0
  EXPECT_EQ(sieve.k_init[index], before - SIEVE_SIZE);
}
