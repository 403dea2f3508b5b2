// The candidate sieve against the examples and against two independent
// references: trial division of every candidate, and a per-prime strike
// whose first position comes from Fermat's little theorem.
#include <gtest/gtest.h>

#include <gmp.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"
#include "tests/test_support.h"

namespace {

// The single-threaded sieve, whose state these tests follow block by block;
// the parallel sieve is held against it below.
class Sieve : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(sieve_setup(), 0);
    sieve_set_threads(1);
  }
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
                                             int count, uint32_t positions, int threads = 1) {
  sieve_set_threads(threads);
  sieve_start_class(exp, k_start, sieve_primes);
  std::vector<uint32_t> got;
  uint64_t first = 0;  // class position of offset 0 of the next batch
  while (got.empty() || got.back() < positions) {
    std::vector<uint32_t> batch(count);  // exactly sized: overruns show under ASan
    sieve_fill_batch(count, batch.data(), sieve_primes, UINT32_MAX);
    for (int e = 0; e < count; e++) {
      if (e > 0) {
        EXPECT_GT(batch[e], batch[e - 1]);
      }
      got.push_back((uint32_t)(first + batch[e]));
    }
    first += (uint64_t)batch[count - 1] + 1;
  }
  while (!got.empty() && got.back() >= positions) got.pop_back();
  sieve_set_threads(1);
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
  sieve_fill_batch(256, first.data(), 25000, UINT32_MAX);
  EXPECT_EQ(sieve.sieve_next_bit, 1174);
  sieve_fill_batch(256, second.data(), 25000, UINT32_MAX);
  const uint32_t first_head[] = {2, 5, 6, 7, 11, 15, 17, 28};
  for (int e = 0; e < 8; e++) EXPECT_EQ(first[e], first_head[e]);
  EXPECT_EQ(first[255], 1173u);
  const uint32_t second_head[] = {7, 14, 15, 18};
  for (int e = 0; e < 4; e++) EXPECT_EQ(second[e], second_head[e]);
  EXPECT_EQ(second[255], 1310u);

  std::vector<uint32_t> shallow(256);
  sieve_start_class(1000003, 576459021600ULL, 250);
  sieve_fill_batch(256, shallow.data(), 250, UINT32_MAX);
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
  EXPECT_EQ(positions_from_batches(c.exp, k_start, c.sieve_primes, c.count, c.positions, 4),
            expected)
      << "4 threads";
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
    sieve_fill_batch(in_block, batch.data(), 1000, UINT32_MAX);
    EXPECT_EQ(batch.back(), (uint32_t)SIEVE_SIZE - 1);
    EXPECT_EQ(sieve.sieve_next_bit, SIEVE_SIZE);
    std::vector<uint32_t> next(1);
    sieve_fill_batch(1, next.data(), 1000, UINT32_MAX);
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
  sieve_fill_batch(1, batch.data(), 200000, UINT32_MAX);  // sieves block 0
  EXPECT_EQ(sieve.k_init[index], before - SIEVE_SIZE);
}

// A batch with a bound: every survivor up to last_offset, cut to whole
// blocks of THREADS_PER_BLOCK (the last one filled up with the survivors
// after the bound), or count when that comes first; nothing sieved beyond
// the positions it needed, and the next batch going on after the bound.
struct BoundCase {
  const char *name;
  unsigned int exp;
  int bit_min, cls, sieve_primes;
  int count;
  int skip;  // survivors read out before, unbounded; below 0: counted back from the end of block 0
  int in_range;      // survivors up to the bound
  bool at_survivor;  // the bound on the last of them, else just before the next
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class SieveBound : public Sieve, public testing::WithParamInterface<BoundCase> {};

TEST_P(SieveBound, BatchEndsWithTheBlockOfTheLastSurvivorInRange) {
  const BoundCase &c = GetParam();
  uint64_t k_start = class_start(c.exp, c.bit_min, c.cls);
  std::vector<uint32_t> alive =
      survivors_by_strikes(c.exp, k_start, c.sieve_primes, 4 * SIEVE_SIZE);
  int skip = c.skip;
  if (skip < 0) {
    skip +=
        (int)(std::lower_bound(alive.begin(), alive.end(), (uint32_t)SIEVE_SIZE) - alive.begin());
  }
  ASSERT_GT(alive.size(), (size_t)(skip + c.in_range + c.count + THREADS_PER_BLOCK));
  sieve_start_class(c.exp, k_start, c.sieve_primes);
  const int index = FIRST_SIEVE_PRIME_INDEX + 4;  // 29: SIEVE_SIZE is 14 mod 29
  const int64_t p = sieve.prime_table[index], first_strike = sieve.k_init[index];
  uint32_t start = 0;  // class position of offset 0
  if (skip > 0) {
    std::vector<uint32_t> before(skip);
    ASSERT_EQ(sieve_fill_batch(skip, before.data(), c.sieve_primes, UINT32_MAX), skip);
    start = alive[skip - 1] + 1;
  }
  const uint32_t *from = alive.data() + skip;
  uint32_t bound = c.at_survivor ? from[c.in_range - 1] : from[c.in_range] - 1;
  ASSERT_GE(bound, start);
  std::vector<uint32_t> out(c.count);  // exactly sized: overruns show under ASan
  int n = sieve_fill_batch(c.count, out.data(), c.sieve_primes, bound - start);

  int whole = (c.in_range + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK * THREADS_PER_BLOCK;
  int expected = c.in_range >= c.count ? c.count : std::min(c.count, whole);
  ASSERT_EQ(n, expected);
  for (int i = 0; i < n; i++) ASSERT_EQ(out[i], from[i] - start) << i;
  // The last position the batch had to look at, and so the blocks sieved.
  uint32_t last = n > 0 ? from[n - 1] : 0;
  if (c.in_range < c.count && bound > last) last = bound;
  int64_t blocks = last / SIEVE_SIZE + 1;
  EXPECT_EQ(sieve.k_init[index], ((first_strike - blocks * SIEVE_SIZE) % p + p) % p);
  // The next batch goes on after what was read out.
  uint32_t next_start = n > 0 ? from[n - 1] + 1 : start;
  if (c.in_range < c.count && bound + 1 > next_start) next_start = bound + 1;
  std::vector<uint32_t> next(1);
  ASSERT_EQ(sieve_fill_batch(1, next.data(), c.sieve_primes, UINT32_MAX), 1);
  EXPECT_EQ(next[0], from[n] - next_start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SieveBound,
    testing::Values(
        // The example class: positions 0 and 1 are struck, 2 is the first survivor.
        BoundCase{"none_in_range", 1000003, 60, 0, 25000, 1024, 0, 0, false},
        BoundCase{"one", 66362159, 64, 3387, 25000, 1024, 0, 1, true},
        BoundCase{"one_before_the_next", 66362159, 64, 3387, 25000, 1024, 0, 1, false},
        BoundCase{"block_less_one", 66362159, 64, 3387, 25000, 1024, 0, 255, true},
        BoundCase{"one_block", 66362159, 64, 3387, 25000, 1024, 0, 256, true},
        BoundCase{"one_block_before_the_next", 66362159, 64, 3387, 25000, 1024, 0, 256, false},
        BoundCase{"block_and_one", 66362159, 64, 3387, 25000, 1024, 0, 257, true},
        BoundCase{"count_first", 66362159, 64, 3387, 25000, 1024, 0, 5000, true},
        BoundCase{"bound_on_the_count", 66362159, 64, 3387, 25000, 1024, 0, 1024, true},
        BoundCase{"cut_below_the_count", 66362159, 64, 3387, 25000, 1100, 0, 1000, true},
        BoundCase{"count_inside_the_last_block", 66362159, 64, 3387, 25000, 1100, 0, 1050, true},
        BoundCase{"count_not_a_block_multiple", 66362159, 64, 3387, 25000, 33, 0, 20, true},
        BoundCase{"after_an_unbounded_batch", 66362159, 64, 3387, 25000, 4096, 1000, 257, true},
        BoundCase{"after_a_batch_of_one", 1000003, 60, 7, 2000, 4096, 1, 300, false},
        // The bound in the second sieve block, and one block of threads that
        // runs from the first block into the second.
        BoundCase{"second_block", 66362159, 64, 3387, 25000, 65536, 0, 45000, true},
        BoundCase{"across_blocks", 3321928619u, 90, 2011, 2000, 65536, -100, 257, false},
        BoundCase{"from_the_last_of_a_block", 66362159, 64, 1391, 2000, 4096, -1, 1, true},
        BoundCase{"shallow_sieve", 50804297, 67, 3387, 250, 2048, 0, 513, true}),
    [](const testing::TestParamInfo<BoundCase> &i) { return std::string(i.param.name); });

// Around the end of a sieve block: for bounds on the last survivors of block
// 0 the batch needs block 1 only to fill up its last block of threads.
TEST_F(Sieve, BoundAtTheEndOfABlock) {
  const unsigned int exp = 66362159;
  uint64_t k_start = class_start(exp, 64, 1391);
  std::vector<uint32_t> alive = survivors_by_strikes(exp, k_start, 2000, 2 * SIEVE_SIZE);
  size_t in_block = 0;
  while (alive[in_block] < SIEVE_SIZE) in_block++;
  const int index = FIRST_SIEVE_PRIME_INDEX + 4;
  for (uint32_t bound : {alive[in_block - 1], (uint32_t)SIEVE_SIZE - 1, alive[in_block]}) {
    sieve_start_class(exp, k_start, 2000);
    const int64_t p = sieve.prime_table[index], first_strike = sieve.k_init[index];
    const int count = 65536;
    std::vector<uint32_t> out(count);
    int n = sieve_fill_batch(count, out.data(), 2000, bound);
    size_t in_range = in_block + (bound >= alive[in_block] ? 1 : 0);
    ASSERT_EQ(n, (int)((in_range + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK * THREADS_PER_BLOCK))
        << bound;
    for (int i = 0; i < n; i++) ASSERT_EQ(out[i], alive[i]) << bound << " " << i;
    int64_t blocks = out[n - 1] >= SIEVE_SIZE || bound >= SIEVE_SIZE ? 2 : 1;
    EXPECT_EQ(sieve.k_init[index], ((first_strike - blocks * SIEVE_SIZE) % p + p) % p) << bound;
  }
}

// The parallel sieve: for the same calls the same batches as the
// single-threaded sieve, whatever the number of threads, however far the
// helpers got and whichever class they sieved ahead.
namespace {

// What one sieve_fill_batch returned and wrote.
struct Batch {
  int n;
  std::vector<uint32_t> offsets;
  bool operator==(const Batch &o) const { return n == o.n && offsets == o.offsets; }
};

void PrintTo(const Batch &b, std::ostream *os) {
  *os << b.n << " offsets";
  if (b.n > 0) *os << ", " << b.offsets.front() << " .. " << b.offsets.back();
}

Batch fill(int count, int sieve_primes, uint32_t last_offset) {
  std::vector<uint32_t> out(count);  // exactly sized: overruns show under ASan
  int n = sieve_fill_batch(count, out.data(), sieve_primes, last_offset);
  out.resize(n < 0 ? 0 : (size_t)n);
  return {n, out};
}

// The batches of the started class as the class runner reads them.
std::vector<Batch> read_class(int sieve_primes, int count, uint64_t last_position) {
  std::vector<Batch> batches;
  uint64_t position = 0;
  for (;;) {
    uint64_t to_last = last_position - position;
    Batch b = fill(count, sieve_primes, to_last < UINT32_MAX ? (uint32_t)to_last : UINT32_MAX);
    batches.push_back(b);
    if (b.n != count) break;
    position += (uint64_t)b.offsets.back() + 1;
    if (position > last_position) break;
  }
  return batches;
}

// A class as the class runner reads it: batches of `count`, each bounded by
// the offset of last_position, each from the position after the last one
// of the batch before, until a batch comes back short or passes the bound.
// Also the blocks the parallel sieve sieved for it.
std::vector<Batch> class_as_the_runner_reads_it(unsigned int exp, uint64_t k_start,
                                                int sieve_primes, int count, uint64_t last_position,
                                                int threads, bool ahead,
                                                uint64_t *blocks_sieved = nullptr) {
  sieve_set_threads(threads);
  if (ahead) sieve_prepare_class(exp, k_start, sieve_primes, last_position);
  sieve_start_class(exp, k_start, sieve_primes);
  std::vector<Batch> batches = read_class(sieve_primes, count, last_position);
  if (blocks_sieved != nullptr) *blocks_sieved = parallel_sieve_blocks_sieved();
  sieve_set_threads(1);
  return batches;
}

void expect_same_batches(const std::vector<Batch> &got, const std::vector<Batch> &expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], expected[i]) << "batch " << i;
}

struct ParallelCase {
  const char *name;
  unsigned int exp;
  int bit_min, cls, sieve_primes, count;
  int64_t last_position;  // below 0: the class's last position below 2^(bit_min + 1)
  int threads;
  bool ahead;  // begun by sieve_prepare_class
};

void PrintTo(const ParallelCase &c, std::ostream *os) { *os << c.name; }

class SieveParallel : public Sieve, public testing::WithParamInterface<ParallelCase> {
 protected:
  void TearDown() override { sieve_set_threads(1); }
};

TEST_P(SieveParallel, BatchesAreTheSingleThreadedOnes) {
  const ParallelCase &c = GetParam();
  uint64_t k_start = class_start(c.exp, c.bit_min, c.cls);
  uint64_t last = (uint64_t)c.last_position;
  if (c.last_position < 0) last = (k_for_bit_level(c.exp, c.bit_min + 1) - k_start) / CLASS_COUNT;
  std::vector<Batch> expected =
      class_as_the_runner_reads_it(c.exp, k_start, c.sieve_primes, c.count, last, 1, false);
  uint64_t sieved = 0;
  std::vector<Batch> got = class_as_the_runner_reads_it(c.exp, k_start, c.sieve_primes, c.count,
                                                        last, c.threads, c.ahead, &sieved);
  expect_same_batches(got, expected);
  // The helpers stop at the bound's block; the last block of threads may
  // need one block more.
  EXPECT_LE(sieved, last / SIEVE_SIZE + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SieveParallel,
    testing::Values(
        // Whole classes of a 60-bit level: about ten blocks, one batch.
        ParallelCase{"class_in_one_batch", 66362159, 60, 1391, 25000, 917504, -1, 4, false},
        ParallelCase{"class_begun_ahead", 66362159, 60, 1391, 25000, 917504, -1, 15, true},
        ParallelCase{"class_in_batches", 66362159, 60, 3387, 25000, 65536, -1, 15, true},
        ParallelCase{"class_shallow", 66362159, 60, 11, 250, 100000, -1, 3, true},
        ParallelCase{"class_deep", 66362159, 60, 4619, 200000, 917504, -1, 8, false},
        ParallelCase{"high_exponent", 3321928619u, 90, 2011, 25000, 65536, 6 * SIEVE_SIZE + 1234, 5,
                     true},
        // The first k alone, and bounds around the ends of blocks.
        ParallelCase{"first_k_only", 66362159, 64, 3387, 25000, 256, 0, 4, true},
        ParallelCase{"bound_on_the_last_of_a_block", 66362159, 64, 3387, 25000, 4096,
                     SIEVE_SIZE - 1, 4, true},
        ParallelCase{"bound_on_the_first_of_a_block", 66362159, 64, 3387, 25000, 4096, SIEVE_SIZE,
                     4, false},
        ParallelCase{"bound_after_the_first", 66362159, 64, 1391, 2000, 4096, SIEVE_SIZE + 1, 2,
                     true},
        ParallelCase{"bound_mid_block", 1000003, 60, 7, 2000, 1000, 3 * SIEVE_SIZE / 2 + 7, 3,
                     true},
        ParallelCase{"bound_before_the_third_block", 50804297, 67, 3387, 2000, 70000,
                     2 * SIEVE_SIZE - 1, 2, false},
        // Counts that end batches anywhere, blocks of threads cut at the bound.
        ParallelCase{"batches_of_one", 66362159, 64, 3387, 2000, 1, SIEVE_SIZE + 500, 3, true},
        ParallelCase{"batches_of_33", 66362159, 64, 3387, 25000, 33, 3 * SIEVE_SIZE, 4, false},
        ParallelCase{"batches_of_257", 1000003, 60, 0, 25000, 257, 3 * SIEVE_SIZE + 99, 6, true},
        // More threads than blocks, and more blocks than the ring holds.
        ParallelCase{"more_threads_than_blocks", 66362159, 64, 3387, 2000, 4096, 2 * SIEVE_SIZE,
                     SIEVE_THREADS_MAX, true},
        ParallelCase{"around_the_ring", 66362159, 64, 1391, 1000, 917504, 40 * SIEVE_SIZE + 3, 3,
                     false},
        ParallelCase{"around_the_ring_with_two", 66362159, 64, 1391, 1000, 300000,
                     37 * SIEVE_SIZE - 5, 2, true}),
    [](const testing::TestParamInfo<ParallelCase> &i) { return std::string(i.param.name); });

// The classes of a range one after the other on the same helpers, each
// begun ahead while the one before is read, as the class runner does it:
// no thread may sieve a class with the strikes another class left it.
TEST_F(Sieve, ParallelConsecutiveClassesAsTheRunnerReadsThem) {
  const unsigned int exp = 66362159;
  const uint64_t k_max = k_for_bit_level(exp, 61);
  const int classes[] = {0, 4, 9, 12, 16, 21, 24, 25};
  std::vector<std::vector<Batch>> expected;
  for (int cls : classes) {
    uint64_t k_start = class_start(exp, 60, cls);
    expected.push_back(class_as_the_runner_reads_it(exp, k_start, 25000, 65536,
                                                    (k_max - k_start) / CLASS_COUNT, 1, false));
  }
  for (int threads : {2, 3, 15}) {
    sieve_set_threads(threads);
    sieve_start_class(exp, class_start(exp, 60, classes[0]), 25000);
    for (size_t i = 0; i < expected.size(); i++) {
      uint64_t k_start = class_start(exp, 60, classes[i]);
      std::vector<Batch> got = read_class(25000, 65536, (k_max - k_start) / CLASS_COUNT);
      if (i + 1 < expected.size()) {
        uint64_t next = class_start(exp, 60, classes[i + 1]);
        sieve_prepare_class(exp, next, 25000, (k_max - next) / CLASS_COUNT);
        sieve_start_class(exp, next, 25000);
      }
      SCOPED_TRACE(std::to_string(threads) + " threads, class " + std::to_string(classes[i]));
      expect_same_batches(got, expected[i]);
    }
    sieve_set_threads(1);
  }
}

// Classes of every length one after the other on the same few helpers,
// begun ahead or not, read in batches small enough that the helpers claim
// single blocks and runs by turns: each class's batches are still its own.
TEST_F(Sieve, ParallelClassesAfterClassesOfOtherLengths) {
  unsigned seed = 77;
  if (const char *s = getenv("TOVRIK_TEST_SEED")) seed = (unsigned)atoi(s);
  std::mt19937 rng(seed);
  const unsigned int exp = 66362159;
  struct Run {
    uint64_t k_start, last;
    int count;
    bool ahead;
  };
  std::vector<Run> runs;
  std::vector<std::vector<Batch>> expected;
  for (int i = 0; i < 24; i++) {
    Run r{class_start(exp, 64, (int)(rng() % CLASS_COUNT)),
          (uint64_t)(1 + rng() % 9) * SIEVE_SIZE - 1 - rng() % 1000, 2048 << (rng() % 4),
          rng() % 2 == 0};
    runs.push_back(r);
    expected.push_back(
        class_as_the_runner_reads_it(exp, r.k_start, 2000, r.count, r.last, 1, false));
  }
  for (int threads : {2, 3, 4}) {
    sieve_set_threads(threads);
    for (size_t i = 0; i < runs.size(); i++) {
      const Run &r = runs[i];
      if (r.ahead) sieve_prepare_class(exp, r.k_start, 2000, r.last);
      sieve_start_class(exp, r.k_start, 2000);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(threads) +
                   " threads, run " + std::to_string(i));
      expect_same_batches(read_class(2000, r.count, r.last), expected[i]);
    }
    sieve_set_threads(1);
  }
}

// A block's first strikes from the class's, as far into the class as a
// position can lie: each one is (k_init - block*SIEVE_SIZE) mod p.
TEST_F(Sieve, BlockOffsetsFarIntoTheClass) {
  sieve_start_class(66362159, class_start(66362159, 64, 3387), PRIME_TABLE_SIZE);
  std::vector<int32_t> offsets(PRIME_TABLE_SIZE);
  const uint64_t far = UINT64_MAX / SIEVE_SIZE;
  for (uint64_t block : {(uint64_t)0, (uint64_t)1, (uint64_t)29, (uint64_t)1 << 20,
                         (uint64_t)1 << 40, far - 1000, far}) {
    sieve_block_offsets(offsets.data(), block, PRIME_TABLE_SIZE);
    for (int i = FIRST_SIEVE_PRIME_INDEX + 3; i < PRIME_TABLE_SIZE; i++) {
      const uint64_t p = (uint64_t)sieve.prime_table[i];
      const uint64_t expected = ((uint64_t)sieve.k_init[i] + p - block * SIEVE_SIZE % p) % p;
      ASSERT_EQ((uint64_t)offsets[i], expected) << "block " << block << ", p " << p;
    }
  }
}

// Calls of every kind in a random order, bounded and not, with counts that
// end anywhere: call for call the same batches.
TEST_F(Sieve, ParallelRandomCallsAreTheSingleThreadedOnes) {
  unsigned seed = 2024;
  if (const char *s = getenv("TOVRIK_TEST_SEED")) seed = (unsigned)atoi(s);
  std::mt19937 rng(seed);
  const int counts[] = {1, 2, 31, 33, 34, 255, 256, 257, 1000, 4096, 65536};
  for (int round = 0; round < 6; round++) {
    const unsigned int exp = round % 2 == 0 ? 66362159 : 3321928619u;
    const int sieve_primes = round < 2 ? 250 : round < 4 ? 2000 : 25000;
    const int threads = 2 + (int)(rng() % 7);
    uint64_t k_start = class_start(exp, 70, (int)(rng() % CLASS_COUNT));
    std::vector<std::pair<int, uint32_t>> calls;
    for (int i = 0; i < 60; i++) {
      int count = counts[rng() % (sizeof counts / sizeof counts[0])];
      uint32_t last_offset = rng() % 4 == 0 ? UINT32_MAX : (uint32_t)(rng() % (2 * SIEVE_SIZE));
      calls.push_back({count, last_offset});
    }
    std::vector<Batch> expected, got;
    sieve_start_class(exp, k_start, sieve_primes);
    for (const auto &call : calls) expected.push_back(fill(call.first, sieve_primes, call.second));
    sieve_set_threads(threads);
    sieve_start_class(exp, k_start, sieve_primes);
    for (const auto &call : calls) got.push_back(fill(call.first, sieve_primes, call.second));
    sieve_set_threads(1);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    expect_same_batches(got, expected);
  }
}

// A class begun while helpers still sieve another, a class begun ahead that
// is not the one started, and one started with other sieve primes: each is
// read out as if it were the only one.
TEST_F(Sieve, ParallelClassesBegunWhileHelpersSieveAnother) {
  const unsigned int exp = 66362159;
  const uint64_t a = class_start(exp, 64, 1391), b = class_start(exp, 64, 3387);
  const uint64_t last = 5 * SIEVE_SIZE + 77;
  std::vector<Batch> expected = class_as_the_runner_reads_it(exp, b, 2000, 20000, last, 1, false);

  sieve_set_threads(8);
  sieve_start_class(exp, a, 2000);
  fill(1, 2000, UINT32_MAX);  // the helpers now sieve the ring ahead
  std::vector<Batch> got = class_as_the_runner_reads_it(exp, b, 2000, 20000, last, 8, false);
  expect_same_batches(got, expected);

  sieve_set_threads(8);
  sieve_prepare_class(exp, a, 2000, last);
  got = class_as_the_runner_reads_it(exp, b, 2000, 20000, last, 8, false);
  expect_same_batches(got, expected);

  sieve_set_threads(8);
  sieve_prepare_class(exp, b, 25000, last);
  got = class_as_the_runner_reads_it(exp, b, 2000, 20000, last, 8, false);
  expect_same_batches(got, expected);

  // Begun ahead, read a little, then started again: from its start.
  sieve_set_threads(8);
  sieve_prepare_class(exp, b, 2000, last);
  sieve_start_class(exp, b, 2000);
  fill(1000, 2000, (uint32_t)last);
  got = class_as_the_runner_reads_it(exp, b, 2000, 20000, last, 8, false);
  expect_same_batches(got, expected);
}

// On one thread sieve_prepare_class leaves the class being read alone.
TEST_F(Sieve, PrepareOnOneThreadChangesNothing) {
  const unsigned int exp = 66362159;
  const uint64_t a = class_start(exp, 64, 1391), b = class_start(exp, 64, 3387);
  sieve_start_class(exp, a, 2000);
  Batch first = fill(5000, 2000, UINT32_MAX);
  Batch second = fill(5000, 2000, UINT32_MAX);
  sieve_start_class(exp, a, 2000);
  EXPECT_EQ(fill(5000, 2000, UINT32_MAX), first);
  sieve_prepare_class(exp, b, 2000, 3 * SIEVE_SIZE);
  EXPECT_EQ(fill(5000, 2000, UINT32_MAX), second);
}

TEST(SieveThreads, DefaultIsTheEnvironmentsCountOrOnePerCore) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = std::min(CPU_COUNT(&set), SIEVE_THREADS_MAX);
  const char *before = getenv("TOVRIK_SIEVE_THREADS");
  std::string saved = before != nullptr ? before : "";
  const struct {
    const char *value;  // nullptr: unset
    int threads;
  } cases[] = {
      {nullptr, cores},          {"3", 3}, {"1", 1}, {"0", cores}, {"-2", cores}, {"x", cores},
      {"999", SIEVE_THREADS_MAX}};
  for (const auto &c : cases) {
    if (c.value == nullptr)
      unsetenv("TOVRIK_SIEVE_THREADS");
    else
      setenv("TOVRIK_SIEVE_THREADS", c.value, 1);
    EXPECT_EQ(sieve_set_threads(0), c.threads) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(sieve_set_threads(5), 5);
  EXPECT_EQ(sieve_set_threads(SIEVE_THREADS_MAX + 1), SIEVE_THREADS_MAX);
  if (before != nullptr)
    setenv("TOVRIK_SIEVE_THREADS", saved.c_str(), 1);
  else
    unsetenv("TOVRIK_SIEVE_THREADS");
  sieve_set_threads(1);
}

}  // namespace
