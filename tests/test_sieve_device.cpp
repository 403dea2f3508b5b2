// The device sieve against the host sieve and against trial division: the
// same survivors for the same primes, whichever rounds the blocks test them
// in, at segment edges and at the class's last position. And the factoring
// kernels' sieved launches: a known factor lands in the row of its position,
// a class without factors leaves the result array as it was.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gpu/cpu_features.h"
#include "gpu/gpu_runtime.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_table.h"
#include "gpu/sieve_device_launch.h"
#include "host/driver/assignment_loop.h"
#include "host/driver/known_factors.h"
#include "host/run/k_range.h"
#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"
#include "tests/test_support.h"
#ifdef TOVRIK_CPU_BUILD
#include <random>

#include "gpu/kernel_common.h"
#include "gpu/montgomery96.h"
#include "gpu/sieve_device.h"
#include "gpu/sieve_segment_cpu.h"
#endif

namespace {

typedef unsigned __int128 u128;

class DeviceSieve : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(sieve_setup(), 0);
    sieve_set_threads(1);
  }
  static void TearDownTestSuite() { sieve_release(); }
  void SetUp() override { SKIP_WITHOUT_CUDA_DEVICE(); }
};

// Device buffers of one class's tables, of the recording and of the results.
// And the exponent's tables for the device's own first strikes.
struct device_class {
  uint32_t *primes = nullptr, *k_init = nullptr, *tested = nullptr, *d_RES = nullptr;
  uint32_t *exp_twice = nullptr, *start_inverse = nullptr;
  uint64_t *reciprocals = nullptr;
  unsigned long long *candidates = nullptr;
  ~device_class() {
    cudaFree(primes);
    cudaFree(k_init);
    cudaFree(exp_twice);
    cudaFree(start_inverse);
    cudaFree(tested);
    cudaFree(d_RES);
    cudaFree(reciprocals);
    cudaFree(candidates);
  }
};

// The class's tables on the device, as the class runner copies them, and a
// launch over them from position 0 with no last position; the callers
// narrow it.
device_sieve_launch class_on_device(unsigned int exp, uint64_t k_start, int sieve_primes,
                                    device_class *d) {
  const int n_max = sieve_primes;
  std::vector<uint32_t> primes(n_max), k_init(n_max);
  std::vector<uint64_t> reciprocals(n_max);
  uint32_t small = 0;
  int n = sieve_device_primes(sieve_primes, primes.data(), reciprocals.data(), &small);
  EXPECT_TRUE(sieve_device_first_strikes(exp, k_start, sieve_primes, k_init.data()));
  EXPECT_EQ(cudaMalloc((void **)&d->primes, n * sizeof(uint32_t)), cudaSuccess);
  EXPECT_EQ(cudaMalloc((void **)&d->k_init, n * sizeof(uint32_t)), cudaSuccess);
  EXPECT_EQ(cudaMalloc((void **)&d->reciprocals, n * sizeof(uint64_t)), cudaSuccess);
  EXPECT_EQ(cudaMalloc((void **)&d->candidates, sizeof(unsigned long long)), cudaSuccess);
  cudaMemcpy(d->primes, primes.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
  cudaMemcpy(d->k_init, k_init.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
  cudaMemcpy(d->reciprocals, reciprocals.data(), n * sizeof(uint64_t), cudaMemcpyHostToDevice);
  cudaMemset(d->candidates, 0, sizeof(unsigned long long));
  device_sieve_launch a = {};
  a.exp = exp;
  a.k_start = k_start;
  a.first_position = 0;
  a.last_position = UINT64_MAX;
  a.primes = d->primes;
  a.reciprocals = (const unsigned long long *)d->reciprocals;
  a.k_init = d->k_init;
  a.prime_count = (uint32_t)n;
  a.small_primes = small;
  a.rows = 1;
  a.candidates = d->candidates;
  return a;
}

unsigned long long launch_candidates(const device_class &d) {
  unsigned long long count = 0;
  cudaMemcpy(&count, d.candidates, sizeof count, cudaMemcpyDeviceToHost);
  return count;
}

// The ways a launch sieves and tests: one candidate per thread (the GPU
// kernels) or a group of 8 (the native kernels), each with the segment
// sieved by one thread (the CPU build's own) or by all threads of the block
// (the GPU's, run here so that its strikes are checked too); the one-thread
// shape also without the processor's vector features, whose portable steps
// must give the same survivors (the same as the vector ones where the
// processor has none). The GPU's shape also decodes the survivors in the
// GPU's chunks, as the CUDA build does: many chunks a segment, rounds that
// end inside one and leave a rest, which the CPU build's whole-segment
// chunk never leaves.
struct sieve_way {
  int group;
  bool gpu_shape;
  bool portable;
  unsigned int chunk_words;
};
const sieve_way kSieveWays[] = {
    {1, false, false, DEVICE_SIEVE_CHUNK_WORDS},    {8, false, false, DEVICE_SIEVE_CHUNK_WORDS},
    {1, true, false, DEVICE_SIEVE_CHUNK_WORDS},     {8, true, false, DEVICE_SIEVE_CHUNK_WORDS},
    {1, false, true, DEVICE_SIEVE_CHUNK_WORDS},     {8, false, true, DEVICE_SIEVE_CHUNK_WORDS},
#if DEVICE_SIEVE_GPU_CHUNK_WORDS != DEVICE_SIEVE_CHUNK_WORDS
    {1, true, false, DEVICE_SIEVE_GPU_CHUNK_WORDS}, {8, true, false, DEVICE_SIEVE_GPU_CHUNK_WORDS},
#endif
};
std::ostream &operator<<(std::ostream &out, const sieve_way &w) {
  return out << w.group << (w.gpu_shape ? " (GPU shape)" : "")
             << (w.portable ? " (no vector features)" : "") << " chunks of " << w.chunk_words
             << " words";
}

// How often the device sieve tests each position of [first, first +
// segments * DEVICE_SIEVE_BITS) of the class, with the class ending at
// last_position; *candidates gets the blocks' count.
std::vector<uint32_t> device_tested(unsigned int exp, uint64_t k_start, int sieve_primes,
                                    uint64_t first, unsigned int segments, uint64_t last_position,
                                    const sieve_way &way, uint64_t *candidates) {
  device_class d;
  device_sieve_launch a = class_on_device(exp, k_start, sieve_primes, &d);
  const size_t positions = (size_t)segments * DEVICE_SIEVE_BITS;
  EXPECT_EQ(cudaMalloc((void **)&d.tested, positions * sizeof(uint32_t)), cudaSuccess);
  cudaMemset(d.tested, 0, positions * sizeof(uint32_t));
  a.first_position = first;
  a.last_position = last_position;
  a.tested = d.tested;
  if (way.portable) cpu_features_keep(0);
  EXPECT_EQ(device_sieve_record(&a, 0, segments, way.group, way.gpu_shape, way.chunk_words),
            cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cpu_features_keep(CPU_FEATURES_ALL);
  std::vector<uint32_t> tested(positions);
  cudaMemcpy(tested.data(), d.tested, positions * sizeof(uint32_t), cudaMemcpyDeviceToHost);
  *candidates = launch_candidates(d);
  return tested;
}

// The host sieve's survivors among class positions [0, positions).
std::vector<uint32_t> host_survivors(unsigned int exp, uint64_t k_start, int sieve_primes,
                                     uint32_t positions) {
  sieve_start_class(exp, k_start, sieve_primes);
  std::vector<uint32_t> got;
  uint64_t first = 0;
  const int count = 4096;
  while (got.empty() || got.back() < positions) {
    std::vector<uint32_t> batch(count);
    int filled = sieve_fill_batch(count, batch.data(), sieve_primes, UINT32_MAX);
    for (int e = 0; e < filled; e++) got.push_back((uint32_t)(first + batch[e]));
    first += (uint64_t)batch[count - 1] + 1;
  }
  while (!got.empty() && got.back() >= positions) got.pop_back();
  return got;
}

TEST_F(DeviceSieve, SurvivorsOfTwoSegmentsAreTheHostSievesOnce) {
  const unsigned int exp = 66362159;
  uint64_t k = k_for_bit_level(exp, 60);
  const uint64_t k_start = k - k % CLASS_COUNT + 1;
  const uint32_t positions = 2 * DEVICE_SIEVE_BITS;
  std::vector<uint32_t> expected = host_survivors(exp, k_start, 25000, positions);
  for (const sieve_way &group : kSieveWays) {
    uint64_t candidates = 0;
    std::vector<uint32_t> tested =
        device_tested(exp, k_start, 25000, 0, 2, UINT64_MAX, group, &candidates);
    std::vector<uint32_t> got;
    for (uint32_t j = 0; j < positions; j++) {
      ASSERT_LE(tested[j], 1u) << "position " << j << " tested twice";
      if (tested[j] == 1) got.push_back(j);
    }
    EXPECT_EQ(got, expected) << "group " << group;
    EXPECT_EQ(candidates, expected.size());
  }
}

// ---- references that share nothing with the sieves ----

// The odd primes from 3 on, as many as the prime table holds, from a sieve
// of Eratosthenes of the test's own, so that no reference below reads the
// table the device's primes come from.
const std::vector<uint32_t> &odd_primes() {
  static std::vector<uint32_t> primes;
  if (primes.empty()) {
    const uint32_t limit = 2800000;  // past the table's last prime, 2750161
    std::vector<bool> composite(limit + 1, false);
    for (uint32_t i = 3; i <= limit && primes.size() < PRIME_TABLE_SIZE; i += 2) {
      if (composite[i]) continue;
      primes.push_back(i);
      for (uint64_t m = (uint64_t)i * i; m <= limit; m += 2 * i) composite[m] = true;
    }
  }
  return primes;
}

u128 candidate(unsigned int exp, uint64_t k_start, uint64_t j) {
  return 2 * (u128)exp * ((u128)k_start + (u128)j * CLASS_COUNT) + 1;
}

// x^-1 mod p by GMP, for x not divisible by the prime p.
uint64_t inverse_mod(uint64_t x, uint32_t p) {
  mpz_t v, modulus;
  mpz_init_set_ui(v, (unsigned long)(x % p));
  mpz_init_set_ui(modulus, p);
  const int invertible = mpz_invert(v, v, modulus);
  const uint64_t r = invertible != 0 ? mpz_get_ui(v) : 0;
  mpz_clear(v);
  mpz_clear(modulus);
  EXPECT_NE(invertible, 0) << x << " mod " << p;
  return r;
}

// The position j0 < p whose candidate the prime p divides first: the
// solution of (2 exp k_start + 1) + j0 * 2 exp CLASS_COUNT = 0 (mod p).
uint64_t first_strike(unsigned int exp, uint64_t k_start, uint32_t p) {
  const uint64_t base = (uint64_t)(candidate(exp, k_start, 0) % p);
  const uint64_t step = (uint64_t)(2 * (u128)exp * CLASS_COUNT % p);
  return (uint64_t)((u128)((p - base) % p) * inverse_mod(step, p) % p);
}

// The positions of [from, from + count) whose candidates no odd prime of
// index FIRST_SIEVE_PRIME_INDEX .. sieve_primes - 1 divides. p divides the
// candidate of j exactly when j = j0 (mod p); each j0 is confirmed by
// dividing its candidate and the next one. That is trial division by every
// prime, done once per prime instead of once per position, so it stays
// cheap for 200000 primes.
std::vector<uint64_t> survivors_by_strikes(unsigned int exp, uint64_t k_start, int sieve_primes,
                                           uint64_t from, uint64_t count) {
  const std::vector<uint32_t> &primes = odd_primes();
  std::vector<bool> struck(count, false);
  int unconfirmed = 0;
  for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
    const uint32_t p = primes[i];
    const uint64_t j0 = first_strike(exp, k_start, p);
    if (candidate(exp, k_start, j0) % p != 0 || candidate(exp, k_start, j0 + 1) % p == 0) {
      unconfirmed++;
    }
    for (uint64_t x = (j0 + p - from % p) % p; x < count; x += p) struck[x] = true;
  }
  EXPECT_EQ(unconfirmed, 0) << "first strikes that do not divide";
  std::vector<uint64_t> alive;
  for (uint64_t x = 0; x < count; x++) {
    if (!struck[x]) alive.push_back(from + x);
  }
  return alive;
}

// The same for positions [from, to] by dividing each candidate by every
// prime: slow, for few primes or short stretches.
std::vector<uint64_t> survivors_by_trial_division(unsigned int exp, uint64_t k_start,
                                                  int sieve_primes, uint64_t from, uint64_t to) {
  const std::vector<uint32_t> &primes = odd_primes();
  std::vector<uint64_t> alive;
  for (uint64_t j = from; j <= to; j++) {
    const u128 q = candidate(exp, k_start, j);
    int i = FIRST_SIEVE_PRIME_INDEX;
    while (i < sieve_primes && q % primes[i] != 0) i++;
    if (i == sieve_primes) alive.push_back(j);
  }
  return alive;
}

// The positions of a sorted list within [lo, hi].
std::vector<uint64_t> within(const std::vector<uint64_t> &v, uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> cut;
  for (uint64_t j : v) {
    if (j >= lo && j <= hi) cut.push_back(j);
  }
  return cut;
}

// The class positions a recording of a launch from `first` holds; a
// position tested more than once fails the test.
std::vector<uint64_t> recorded_positions(const std::vector<uint32_t> &tested, uint64_t first) {
  std::vector<uint64_t> got;
  size_t twice = 0, first_twice = 0;
  for (size_t i = 0; i < tested.size(); i++) {
    if (tested[i] > 1 && twice++ == 0) first_twice = i;
    if (tested[i] != 0) got.push_back(first + i);
  }
  EXPECT_EQ(twice, 0u) << "positions tested more than once, the first " << first + first_twice;
  return got;
}

// The k_start of the n-th class (counted from 0) that can hold factors at
// bit level `bit`, formed as the factoring run forms it.
uint64_t class_k_start(unsigned int exp, int bit, int n) {
  uint64_t k_min = k_for_bit_level(exp, bit);
  k_min -= k_min % CLASS_COUNT;
  for (int cls = 0; cls < CLASS_COUNT; cls++) {
    if (class_can_hold_factors(exp, k_min + (uint64_t)cls) && n-- == 0) {
      return k_min + (uint64_t)cls;
    }
  }
  ADD_FAILURE() << "fewer classes than asked for";
  return k_min;
}

// ---- the tables the device sieves with ----

// The primes from 13 on in order, floor(2^64 / p), the split at
// DEVICE_SIEVE_SHARED_PRIME_LIMIT (509 the last prime below it, 521 the
// first above), and first strikes below p that divide their candidates.
TEST_F(DeviceSieve, TablesAreThePrimesTheirReciprocalsAndFirstStrikes) {
  const struct {
    unsigned int exp;
    int sieve_primes;
    uint32_t small;
  } cases[] = {{1000003, 250, 92},    {66362159, 562, 92},      {66362159, 563, 92},
               {66362159, 564, 92},   {3321928391u, 25000, 92}, {287141, 25000, 92},
               {66362159, 200000, 92}};
  const std::vector<uint32_t> &reference = odd_primes();
  ASSERT_EQ(reference.size(), (size_t)PRIME_TABLE_SIZE);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.exp << " " << c.sieve_primes);
    const uint64_t k_start = class_k_start(c.exp, 50, 3);
    std::vector<uint32_t> primes(c.sieve_primes), k_init(c.sieve_primes);
    std::vector<uint64_t> reciprocals(c.sieve_primes);
    uint32_t small = 0;
    ASSERT_EQ(sieve_device_primes(c.sieve_primes, primes.data(), reciprocals.data(), &small),
              c.sieve_primes - FIRST_SIEVE_PRIME_INDEX);
    EXPECT_EQ(small, c.small);
    ASSERT_TRUE(sieve_device_first_strikes(c.exp, k_start, c.sieve_primes, k_init.data()));
    for (int n = 0; n < c.sieve_primes - FIRST_SIEVE_PRIME_INDEX; n++) {
      const uint32_t p = reference[FIRST_SIEVE_PRIME_INDEX + n];
      ASSERT_EQ(primes[n], p) << n;
      ASSERT_EQ(reciprocals[n], (uint64_t)(((u128)1 << 64) / p)) << p;
      ASSERT_EQ((uint32_t)n < small, p < DEVICE_SIEVE_SHARED_PRIME_LIMIT) << p;
      ASSERT_LT(k_init[n], p);
      ASSERT_EQ(candidate(c.exp, k_start, k_init[n]) % p, 0u) << p;
    }
  }
}

// The first strikes the device computes itself from the exponent's tables:
// the host's, every check holding, for small and large exponents and k;
// and a wrong table entry fails exactly its own prime's check.
TEST_F(DeviceSieve, FirstStrikesComputedByTheDeviceAreTheHosts) {
  const struct {
    unsigned int exp;
    int bit, n, sieve_primes;
  } cases[] = {{1000003, 40, 7, 250},        {66362159, 60, 959, 25000},
               {3321928391u, 80, 11, 25000}, {287141, 50, 3, 25000},
               {66362159, 90, 1, 200000},    {60000991, 37, 0, 25000},
               {4294967291u, 95, 500, 82000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.exp << " 2^" << c.bit << " " << c.sieve_primes);
    const uint64_t k_start = class_k_start(c.exp, c.bit, c.n);
    const int n = c.sieve_primes - FIRST_SIEVE_PRIME_INDEX;
    std::vector<uint32_t> primes(c.sieve_primes), expected(n), exp_twice(n), inverse(n), got(n);
    std::vector<uint64_t> reciprocals(c.sieve_primes);
    uint32_t small = 0;
    ASSERT_EQ(sieve_device_primes(c.sieve_primes, primes.data(), reciprocals.data(), &small), n);
    ASSERT_TRUE(sieve_device_first_strikes(c.exp, k_start, c.sieve_primes, expected.data()));
    sieve_device_exponent_tables(c.exp, c.sieve_primes, exp_twice.data(), inverse.data());
    device_class d;
    ASSERT_EQ(cudaMalloc((void **)&d.primes, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d.exp_twice, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d.start_inverse, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d.k_init, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d.reciprocals, n * sizeof(uint64_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d.candidates, sizeof(unsigned long long)), cudaSuccess);
    cudaMemcpy(d.primes, primes.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
    cudaMemcpy(d.exp_twice, exp_twice.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
    cudaMemcpy(d.reciprocals, reciprocals.data(), n * sizeof(uint64_t), cudaMemcpyHostToDevice);
    device_first_launch a;
    a.exp = c.exp;
    a.count = (unsigned int)n;
    a.k_start = k_start;
    a.primes = d.primes;
    a.reciprocals = (const unsigned long long *)d.reciprocals;
    a.exp_twice = d.exp_twice;
    a.start_inverse = d.start_inverse;
    a.k_init = d.k_init;
    a.failed = d.candidates;  // the count of failed checks
    // As the tables are, then with one wrong inverse.
    const int wrong = n / 2;
    for (int round = 0; round < 2; round++) {
      if (round == 1) inverse[wrong] = (inverse[wrong] + 1) % primes[wrong];
      cudaMemcpy(d.start_inverse, inverse.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
      cudaMemset(d.candidates, 0, sizeof(unsigned long long));
      ASSERT_EQ(device_first_strikes(&a, 0), cudaSuccess);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      unsigned long long failed = 0;
      cudaMemcpy(got.data(), d.k_init, n * sizeof(uint32_t), cudaMemcpyDeviceToHost);
      cudaMemcpy(&failed, d.candidates, sizeof failed, cudaMemcpyDeviceToHost);
      EXPECT_EQ(failed, (unsigned long long)round) << "round " << round;
      for (int i = 0; i < n; i++) {
        if (round == 1 && i == wrong) {
          EXPECT_NE(got[i], expected[i]);
        } else {
          ASSERT_EQ(got[i], expected[i]) << "prime " << primes[i] << " round " << round;
        }
      }
    }
  }
}

// ---- whole classes ----

// A class from position 0 to last_position, launched as the class runner
// launches it: every segment up to the one holding the last position.
struct ClassCase {
  const char *name;
  unsigned int exp;
  int bit, n, sieve_primes;
  uint64_t last_position;
};

void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.name; }

class DeviceSieveClasses : public DeviceSieve, public testing::WithParamInterface<ClassCase> {};

TEST_P(DeviceSieveClasses, SurvivorsAreTheHostSievesAndTrialDivisionsOnce) {
  const ClassCase &c = GetParam();
  ASSERT_LE(c.sieve_primes, sieve_primes_limit(c.exp)) << "the exponent must exceed the primes";
  const uint64_t k_start = class_k_start(c.exp, c.bit, c.n);
  const unsigned int segments = (unsigned int)(c.last_position / DEVICE_SIEVE_BITS + 1);
  const uint64_t launched = (uint64_t)segments * DEVICE_SIEVE_BITS;
  std::vector<uint64_t> expected =
      within(survivors_by_strikes(c.exp, k_start, c.sieve_primes, 0, launched), 0, c.last_position);

  std::vector<uint32_t> host =
      host_survivors(c.exp, k_start, c.sieve_primes, (uint32_t)c.last_position + 1);
  EXPECT_EQ(std::vector<uint64_t>(host.begin(), host.end()), expected) << "host sieve";

  // Trial division of the whole class for the few primes, else of its
  // start, its end and both sides of every segment boundary.
  if (c.sieve_primes <= 600) {
    EXPECT_EQ(survivors_by_trial_division(c.exp, k_start, c.sieve_primes, 0, c.last_position),
              expected);
  } else {
    std::vector<std::pair<uint64_t, uint64_t>> stretches = {
        {0, 127}, {c.last_position - 127, c.last_position}};
    for (uint64_t b = DEVICE_SIEVE_BITS; b <= c.last_position; b += DEVICE_SIEVE_BITS) {
      stretches.push_back({b - 64, std::min(b + 63, c.last_position)});
    }
    for (const auto &s : stretches) {
      EXPECT_EQ(survivors_by_trial_division(c.exp, k_start, c.sieve_primes, s.first, s.second),
                within(expected, s.first, s.second))
          << "positions " << s.first << " .. " << s.second;
    }
  }

  for (const sieve_way &group : kSieveWays) {
    SCOPED_TRACE(testing::Message() << "group " << group);
    uint64_t candidates = 0;
    std::vector<uint64_t> got =
        recorded_positions(device_tested(c.exp, k_start, c.sieve_primes, 0, segments,
                                         c.last_position, group, &candidates),
                           0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(candidates, got.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSieveClasses,
    testing::Values(
        // The fewest primes: 92 shared by the block's threads, the rest owned
        // by a thread each.
        ClassCase{"fewest_primes", 1000003, 50, 0, 250, DEVICE_SIEVE_BITS + 4000},
        // The last prime is 4093, which strikes a segment 32 times.
        ClassCase{"last_prime_4093", 1000003, 60, 7, 563, DEVICE_SIEVE_BITS / 2 + 3},
        // The last prime is 4099, just above 2^12.
        ClassCase{"last_prime_4099", 66362159, 64, 100, 564, DEVICE_SIEVE_BITS + 64},
        ClassCase{"a_few_thousand_primes", 66362159, 70, 500, 3000, 2 * DEVICE_SIEVE_BITS + 999},
        ClassCase{"five_thousand_primes", 3321928391u, 75, 77, 5000, 3 * DEVICE_SIEVE_BITS - 33},
        // The last prime, 131101, is above a segment: it strikes a segment
        // once or not at all.
        ClassCase{"last_prime_past_a_segment", 66362159, 72, 959, 12251, 2 * DEVICE_SIEVE_BITS - 1},
        ClassCase{"default_primes_exponent_above_2_31", 3321928391u, 80, 3, 25000,
                  2 * DEVICE_SIEVE_BITS + 31},
        // Every prime below the exponent 287141, the last one 287137.
        ClassCase{"primes_up_to_the_exponent", 287141, 45, 11, 25000, DEVICE_SIEVE_BITS + 1000},
        // The whole table: primes up to 2750161, most of them missing a
        // segment or the whole class.
        ClassCase{"whole_prime_table", 66362159, 66, 42, 200000, DEVICE_SIEVE_BITS + 100}),
    [](const testing::TestParamInfo<ClassCase> &info) { return std::string(info.param.name); });

// ---- the class's last position ----

// The class ends at the first or last position of a segment, on either
// side of a segment boundary or of a decoded chunk (the build's or the
// GPU's), inside a later chunk of the GPU's, inside the first word, or at
// position 0; the launch has the runner's segments, up to the one of
// the last position. Exactly the survivors up to it are tested.
TEST_F(DeviceSieve, LastPositionCutsTheClassWhereverItFalls) {
  const unsigned int exp = 66362159;
  const int sieve_primes = DEVICE_SIEVE_PRIMES_DEFAULT;
  const uint64_t k_start = class_k_start(exp, 68, 250);
  const uint64_t chunk = 32 * DEVICE_SIEVE_CHUNK_WORDS,
                 gpu_chunk = 32 * DEVICE_SIEVE_GPU_CHUNK_WORDS;
  const std::vector<uint64_t> alive =
      survivors_by_strikes(exp, k_start, sieve_primes, 0, 2 * DEVICE_SIEVE_BITS);
  const uint64_t lasts[] = {0,
                            5,
                            31,
                            32,
                            gpu_chunk - 1,
                            gpu_chunk,
                            5 * gpu_chunk + 17,
                            chunk - 1,
                            chunk,
                            DEVICE_SIEVE_BITS - gpu_chunk,
                            DEVICE_SIEVE_BITS - 2,
                            DEVICE_SIEVE_BITS - 1,
                            DEVICE_SIEVE_BITS,
                            DEVICE_SIEVE_BITS + 1,
                            2 * DEVICE_SIEVE_BITS - 1};
  for (uint64_t last : lasts) {
    const unsigned int segments = (unsigned int)(last / DEVICE_SIEVE_BITS + 1);
    const std::vector<uint64_t> expected = within(alive, 0, last);
    // Trial division around the last position, up to the launch's end.
    const uint64_t lo = last >= 64 ? last - 64 : 0;
    const uint64_t hi = std::min(last + 64, (uint64_t)segments * DEVICE_SIEVE_BITS - 1);
    ASSERT_EQ(survivors_by_trial_division(exp, k_start, sieve_primes, lo, last),
              within(expected, lo, last))
        << "last " << last;
    for (const sieve_way &group : kSieveWays) {
      SCOPED_TRACE(testing::Message() << "last " << last << " group " << group);
      uint64_t candidates = 0;
      std::vector<uint64_t> got = recorded_positions(
          device_tested(exp, k_start, sieve_primes, 0, segments, last, group, &candidates), 0);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(within(got, lo, hi), within(expected, lo, hi));
      EXPECT_EQ(candidates, got.size());
    }
  }
}

// ---- launches that start inside the class ----

// A class's later launches start at a segment far into the class: every
// prime's first strike in it comes from reducing the segment's start with
// the reciprocal, for starts up to 2^51.
struct MidClassCase {
  const char *name;
  unsigned int exp;
  int bit, n, sieve_primes;
  uint64_t segment;  // the launch's first segment
  unsigned int segments;
  uint64_t last_offset;  // the class's last position from the launch's first, or UINT64_MAX
};

void PrintTo(const MidClassCase &c, std::ostream *os) { *os << c.name; }

class DeviceSieveMidClass : public DeviceSieve, public testing::WithParamInterface<MidClassCase> {};

TEST_P(DeviceSieveMidClass, SurvivorsAreTrialDivisionsOfExactlyThosePositions) {
  const MidClassCase &c = GetParam();
  const uint64_t k_start = class_k_start(c.exp, c.bit, c.n);
  const uint64_t first = c.segment * DEVICE_SIEVE_BITS;
  const uint64_t span = (uint64_t)c.segments * DEVICE_SIEVE_BITS;
  // Every k of the launch fits the 64 bits the kernels form it in.
  ASSERT_LT((u128)k_start + (u128)(first + span) * CLASS_COUNT, (u128)1 << 64);
  const uint64_t last = c.last_offset == UINT64_MAX ? UINT64_MAX : first + c.last_offset;
  const uint64_t end = std::min(first + span - 1, last);
  const std::vector<uint64_t> expected =
      within(survivors_by_strikes(c.exp, k_start, c.sieve_primes, first, span), first, end);
  std::vector<std::pair<uint64_t, uint64_t>> stretches = {{first, first + 127},
                                                          {std::max(first, end - 127), end}};
  if (c.segments > 1) {
    stretches.push_back({first + DEVICE_SIEVE_BITS - 64, first + DEVICE_SIEVE_BITS + 63});
  }
  for (auto &s : stretches) {
    s.second = std::min(s.second, end);
    ASSERT_EQ(survivors_by_trial_division(c.exp, k_start, c.sieve_primes, s.first, s.second),
              within(expected, s.first, s.second))
        << "positions " << s.first << " .. " << s.second;
  }
  for (const sieve_way &group : kSieveWays) {
    SCOPED_TRACE(testing::Message() << "group " << group);
    uint64_t candidates = 0;
    std::vector<uint64_t> got = recorded_positions(
        device_tested(c.exp, k_start, c.sieve_primes, first, c.segments, last, group, &candidates),
        first);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(candidates, got.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSieveMidClass,
    testing::Values(MidClassCase{"second_segment", 66362159, 64, 3, 25000, 1, 2, UINT64_MAX},
                    MidClassCase{"ends_in_the_first_word", 66362159, 64, 3, 25000, 7, 1, 20},
                    MidClassCase{"segment_2_20_ends_in_the_second", 3321928391u, 72, 9, 25000,
                                 (1ull << 20) + 1, 2, DEVICE_SIEVE_BITS + 4321},
                    MidClassCase{"segment_2_20_whole_table", 66362159, 60, 20, 200000,
                                 (1ull << 20) - 1, 2, UINT64_MAX},
                    MidClassCase{"segment_2_33", 3321928391u, 70, 1, 3000, (1ull << 33) + 5, 2,
                                 2 * DEVICE_SIEVE_BITS - 2},
                    MidClassCase{"segment_2_34", 1000003, 40, 5, 25000, (1ull << 34) - 1, 2,
                                 UINT64_MAX}),
    [](const testing::TestParamInfo<MidClassCase> &info) { return std::string(info.param.name); });

// A segment start x far into the class where floor(x * floor(2^64 / p) /
// 2^64) is one short of floor(x / p), for a prime p below a segment whose
// first strike j0 in the class is small, and x = j0 + 1 (mod p): before the
// correction the residue is p + j0 + 1, the strike offset comes out as -1,
// and the segment would keep the positions x + p - 1 + m p alive. The
// first of them has no other sieving prime, so nothing hides the miss.
TEST_F(DeviceSieve, SegmentStartWhoseReciprocalQuotientIsOneShort) {
  const unsigned int exp = 66362159;
  const int sieve_primes = DEVICE_SIEVE_PRIMES_DEFAULT;
  const std::vector<uint32_t> &primes = odd_primes();
  const uint64_t far = 3ull << 33;  // segment 3 * 2^33, position 3 * 2^50
  for (int n = 0; n < 64; n++) {
    const uint64_t k_start = class_k_start(exp, 64, n);
    for (int i = FIRST_SIEVE_PRIME_INDEX; primes[i] < DEVICE_SIEVE_BITS; i++) {
      const uint32_t p = primes[i];
      const uint64_t j0 = first_strike(exp, k_start, p);
      if (j0 + 1 >= p) continue;
      // The first segment from `far` whose start is j0 + 1 mod p.
      const uint64_t s_mod = (uint64_t)((u128)(j0 + 1) * inverse_mod(DEVICE_SIEVE_BITS, p) % p);
      const uint64_t segment = far + (s_mod + p - far % p) % p;
      const uint64_t first = segment * DEVICE_SIEVE_BITS;
      const u128 reciprocal = UINT64_MAX / p;
      if ((uint64_t)(((u128)first * reciprocal) >> 64) == first / p) continue;
      const uint64_t missed = first + p - 1;
      int dividing = 0;
      for (int d = FIRST_SIEVE_PRIME_INDEX; d < sieve_primes; d++) {
        dividing += candidate(exp, k_start, missed) % primes[d] == 0;
      }
      if (dividing != 1) continue;  // p and another prime, which would hide a miss
      SCOPED_TRACE(testing::Message()
                   << "class " << k_start % CLASS_COUNT << " p " << p << " segment " << segment);
      ASSERT_LT((u128)k_start + (u128)(first + DEVICE_SIEVE_BITS) * CLASS_COUNT, (u128)1 << 64);
      const std::vector<uint64_t> expected =
          survivors_by_strikes(exp, k_start, sieve_primes, first, DEVICE_SIEVE_BITS);
      EXPECT_EQ(survivors_by_trial_division(exp, k_start, sieve_primes, missed - 64, missed + 64),
                within(expected, missed - 64, missed + 64));
      ASSERT_FALSE(std::binary_search(expected.begin(), expected.end(), missed));
      for (const sieve_way &group : kSieveWays) {
        SCOPED_TRACE(testing::Message() << "group " << group);
        uint64_t candidates = 0;
        std::vector<uint64_t> got = recorded_positions(
            device_tested(exp, k_start, sieve_primes, first, 1, UINT64_MAX, group, &candidates),
            first);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(candidates, got.size());
      }
      return;
    }
  }
  FAIL() << "no segment start with a short quotient";
}

// A launch may hold segments after the one of the class's last position:
// they test nothing, and the segments before them only up to it. The
// first positions of the later segments survive the sieve, so a segment
// that kept only its first position alive would show as well.
TEST_F(DeviceSieve, SegmentsAfterTheLastPositionTestNothing) {
  const unsigned int exp = 66362159;
  uint64_t k_start = 0;
  std::vector<uint64_t> alive;
  for (int n = 0; n < 960; n++) {
    k_start = class_k_start(exp, 68, n);
    alive = survivors_by_strikes(exp, k_start, 25000, 0, 3 * DEVICE_SIEVE_BITS);
    if (std::binary_search(alive.begin(), alive.end(), (uint64_t)DEVICE_SIEVE_BITS) &&
        std::binary_search(alive.begin(), alive.end(), (uint64_t)2 * DEVICE_SIEVE_BITS)) {
      break;
    }
  }
  ASSERT_TRUE(std::binary_search(alive.begin(), alive.end(), (uint64_t)DEVICE_SIEVE_BITS));
  ASSERT_TRUE(std::binary_search(alive.begin(), alive.end(), (uint64_t)2 * DEVICE_SIEVE_BITS));
  for (uint64_t last : {(uint64_t)0, (uint64_t)100, (uint64_t)DEVICE_SIEVE_BITS - 1}) {
    for (const sieve_way &group : kSieveWays) {
      SCOPED_TRACE(testing::Message() << "last " << last << " group " << group);
      uint64_t candidates = 0;
      std::vector<uint64_t> got =
          recorded_positions(device_tested(exp, k_start, 25000, 0, 3, last, group, &candidates), 0);
      EXPECT_EQ(got, within(alive, 0, last));
      EXPECT_EQ(candidates, got.size());
    }
  }
}

// The benchmark's summing tester is handed every survivor of its block
// once: each block's sum of positions is the sum of its segment's
// survivors up to the class's last position, for a launch from inside the
// class whose last segment is cut short.
TEST_F(DeviceSieve, SummingTesterGetsEachBlocksSurvivors) {
  const unsigned int exp = 66362159;
  const uint64_t k_start = class_k_start(exp, 66, 17);
  const unsigned int segments = 3;
  const uint64_t first = 5 * DEVICE_SIEVE_BITS, last = first + 2 * DEVICE_SIEVE_BITS + 777;
  const std::vector<uint64_t> alive = within(
      survivors_by_strikes(exp, k_start, 25000, first, segments * DEVICE_SIEVE_BITS), first, last);
  for (int group : {1, 8}) {
    SCOPED_TRACE(testing::Message() << "group " << group);
    device_class d;
    device_sieve_launch a = class_on_device(exp, k_start, 25000, &d);
    ASSERT_EQ(cudaMalloc((void **)&d.tested, 16 * segments * sizeof(uint32_t)), cudaSuccess);
    cudaMemset(d.tested, 0, 16 * segments * sizeof(uint32_t));
    a.first_position = first;
    a.last_position = last;
    a.tested = d.tested;
    ASSERT_EQ(device_sieve_sum(&a, 0, segments, group), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<uint64_t> sums(8 * segments);
    cudaMemcpy(sums.data(), d.tested, sums.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost);
    for (unsigned int b = 0; b < segments; b++) {
      uint64_t expected = 0;
      for (uint64_t j :
           within(alive, first + b * DEVICE_SIEVE_BITS, first + (b + 1) * DEVICE_SIEVE_BITS - 1)) {
        expected += j - first;
      }
      EXPECT_EQ(sums[8 * b], expected) << "block " << b;
    }
    EXPECT_EQ(launch_candidates(d), alive.size());
  }
}

// ---- the factoring kernels' sieved launches ----

// A class as the factoring run forms it around a known factor, at the
// factor's bit level, and a launch of the segment that holds the factor
// and of the one before it when there is one: the factor's block is then
// not the first, and its row wraps around the result array.
struct factor_class {
  known_factor f;
  uint64_t k_start, position, first_position, last_position;
  unsigned int segments;
};

factor_class class_around(const known_factor &f, bool ends_at_factor) {
  factor_class c;
  c.f = f;
  uint64_t k_min = k_for_bit_level(f.exp, f.bit_min);
  k_min -= k_min % CLASS_COUNT;
  c.k_start = k_min + f.k % CLASS_COUNT;
  c.position = (f.k - c.k_start) / CLASS_COUNT;
  // A level whose k pass 64 bits ends the class at the last k that fits.
  uint64_t k_max = k_for_bit_level(f.exp, f.bit_min + 1);
  if (k_max < f.k) k_max = UINT64_MAX;
  c.last_position = ends_at_factor ? c.position : (k_max - c.k_start) / CLASS_COUNT;
  const uint64_t segment = c.position / DEVICE_SIEVE_BITS;
  const uint64_t first_segment = segment > 0 ? segment - 1 : 0;
  c.first_position = first_segment * DEVICE_SIEVE_BITS;
  c.segments = (unsigned int)(segment - first_segment + 1);
  return c;
}

// The survivors of a launch up to the last position and those of them
// whose candidates divide 2^exp - 1, by GMP.
struct launch_reference {
  std::vector<uint64_t> survivors, factors;
};

launch_reference reference_of(unsigned int exp, uint64_t k_start, int sieve_primes, uint64_t first,
                              unsigned int segments, uint64_t last) {
  launch_reference r;
  r.survivors = within(survivors_by_strikes(exp, k_start, sieve_primes, first,
                                            (uint64_t)segments * DEVICE_SIEVE_BITS),
                       first, last);
  mpz_t q, residue, two;
  mpz_init(q);
  mpz_init(residue);
  mpz_init_set_ui(two, 2);
  for (uint64_t j : r.survivors) {
    const u128 c = candidate(exp, k_start, j);
    mpz_set_ui(q, (unsigned long)(uint64_t)(c >> 64));
    mpz_mul_2exp(q, q, 64);
    mpz_add_ui(q, q, (unsigned long)(uint64_t)c);
    mpz_powm_ui(residue, two, exp, q);
    if (mpz_cmp_ui(residue, 1) == 0) r.factors.push_back(j);
  }
  mpz_clear(q);
  mpz_clear(residue);
  mpz_clear(two);
  return r;
}

// The result array of a sieved launch of the kernel with `rows` rows,
// zeroed before it; *candidates gets the launch's count of survivors.
typedef int (*sieved_launch_fn)(const device_sieve_launch *, cudaStream_t, unsigned int);

std::vector<uint32_t> sieved_results(sieved_launch_fn launch_sieved, const factor_class &c,
                                     uint64_t k_start, int sieve_primes, uint32_t rows,
                                     uint64_t *candidates) {
  device_class d;
  device_sieve_launch a = class_on_device(c.f.exp, k_start, sieve_primes, &d);
  const size_t words = (size_t)rows * RES_ROW_WORDS;
  EXPECT_EQ(cudaMalloc((void **)&d.d_RES, words * sizeof(uint32_t)), cudaSuccess);
  cudaMemset(d.d_RES, 0, words * sizeof(uint32_t));
  a.exp_low_bits = exp_low_bits_for(c.f.exp, c.f.bit_min, &a.start_exponent);
  a.first_position = c.first_position;
  a.last_position = c.last_position;
  a.d_RES = d.d_RES;
  a.rows = rows;
  EXPECT_EQ(launch_sieved(&a, 0, c.segments), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint32_t> r(words);
  cudaMemcpy(r.data(), d.d_RES, words * sizeof(uint32_t), cudaMemcpyDeviceToHost);
  *candidates = launch_candidates(d);
  return r;
}

// The result array the factors at these positions make: each in row
// (position - first_position) mod rows, as the kernel's limbs of q, most
// significant first, and each such row once in the found list.
std::vector<uint32_t> expected_results(int bits, const factor_class &c, uint64_t k_start,
                                       const std::vector<uint64_t> &factors, uint32_t rows) {
  std::vector<uint32_t> r((size_t)rows * RES_ROW_WORDS, 0);
  const u128 mask = ((u128)1 << bits) - 1;
  for (uint64_t j : factors) {
    const uint32_t row = (uint32_t)((j - c.first_position) % rows);
    const u128 q = candidate(c.f.exp, k_start, j);
    uint32_t *line = &r[(size_t)row * RES_ROW_WORDS];
    const uint32_t slot = line[0]++;
    if (slot == 0) r[RES_FOUND_ENTRY_INDEX(r[RES_FOUND_COUNT_INDEX]++)] = row;
    line[1 + 3 * slot] = (uint32_t)(q >> (2 * bits));
    line[2 + 3 * slot] = (uint32_t)((q >> bits) & mask);
    line[3 + 3 * slot] = (uint32_t)(q & mask);
  }
  return r;
}

// The found list in ascending order: blocks that find factors at once
// enter their rows in either order.
void sort_found_list(std::vector<uint32_t> *r) {
  const uint32_t n = std::min((*r)[RES_FOUND_COUNT_INDEX], (uint32_t)RES_LIST_MAX);
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < n; i++) rows.push_back((*r)[RES_FOUND_ENTRY_INDEX(i)]);
  std::sort(rows.begin(), rows.end());
  for (uint32_t i = 0; i < n; i++) (*r)[RES_FOUND_ENTRY_INDEX(i)] = rows[i];
}

// The index of an array's first word that is not zero, its size when
// there is none.
size_t first_nonzero_word(const std::vector<uint32_t> &r) {
  size_t i = 0;
  while (i < r.size() && r[i] == 0) i++;
  return i;
}

// The next class after the factor's that can hold factors, at the same
// level and with the same launch: GMP finds no factor in it.
uint64_t neighbour_class(const factor_class &c) {
  const uint64_t k_min = c.k_start - c.k_start % CLASS_COUNT;
  for (uint64_t cls = c.k_start % CLASS_COUNT + 1;; cls = (cls + 1) % CLASS_COUNT) {
    if (class_can_hold_factors(c.f.exp, k_min + cls)) return k_min + cls;
  }
}

// Every kernel row finds known factors at the lowest and the highest level
// it serves: in a class of a single candidate (the factors of k = 1), deep
// in a class past 2^50 positions, in a class that ends at its factor (for
// the native kernels the factor then ends a short group, whose idle lanes
// repeat it), and nothing in the class next to it.
// The known factors at the lowest and the highest level of every kernel
// row, each once.
std::vector<known_factor> factors_at_every_kernels_levels() {
  std::vector<known_factor> factors;
  for (int i = 0; i < kernel_count; i++) {
    const kernel_info *kernel = &kernel_table[i];
    const known_factor *lowest = nullptr, *highest = nullptr;
    for (int n = 0; n < known_factor_count; n++) {
      const known_factor &f = known_factors[n];
      if (!kernel_serves(kernel, f.bit_min, f.bit_min + 1)) continue;
      if (lowest == nullptr || f.bit_min < lowest->bit_min) lowest = &f;
      if (highest == nullptr || f.bit_min > highest->bit_min) highest = &f;
    }
    EXPECT_NE(lowest, nullptr) << kernel->name;
    if (lowest == nullptr) continue;
    for (const known_factor *f : {lowest, highest}) {
      bool listed = false;
      for (const known_factor &g : factors) listed = listed || (g.exp == f->exp && g.k == f->k);
      if (!listed) factors.push_back(*f);
    }
  }
  return factors;
}

TEST_F(DeviceSieve, SievedKernelsFindKnownFactorsInTheirRowsAndNothingElse) {
  const uint32_t rows = 3 * THREADS_PER_BLOCK + 5;
  const std::vector<known_factor> factors = factors_at_every_kernels_levels();
  int launches = 0, runnable = 0;
  bool short_group[KERNEL_COUNT_MAX] = {};
  for (int i = 0; i < kernel_count; i++) runnable += runs_here(&kernel_table[i]) ? 1 : 0;
  for (const known_factor &f : factors) {
    const int sieve_primes = std::min(DEVICE_SIEVE_PRIMES_DEFAULT, sieve_primes_limit(f.exp));
    for (bool ends_at_factor : {false, true}) {
      const factor_class c = class_around(f, ends_at_factor);
      const uint64_t other = neighbour_class(c);
      const launch_reference with = reference_of(f.exp, c.k_start, sieve_primes, c.first_position,
                                                 c.segments, c.last_position);
      const launch_reference without =
          reference_of(f.exp, other, sieve_primes, c.first_position, c.segments, c.last_position);
      ASSERT_TRUE(std::find(with.factors.begin(), with.factors.end(), c.position) !=
                  with.factors.end())
          << f.exp << " " << f.k << ": the known factor must survive the sieve";
      ASSERT_TRUE(without.factors.empty()) << f.exp << " class " << other % CLASS_COUNT;
      // The survivors of the factor's block up to the factor.
      const uint64_t block_start = c.position - c.position % DEVICE_SIEVE_BITS;
      const size_t before = within(with.survivors, block_start, c.position).size();
      for (int i = 0; i < kernel_count; i++) {
        const kernel_info *kernel = &kernel_table[i];
        if (!kernel_serves(kernel, f.bit_min, f.bit_min + 1) || !kernel_runnable(kernel)) continue;
        SCOPED_TRACE(testing::Message() << kernel->name << " exp " << f.exp << " k " << f.k
                                        << (ends_at_factor ? " ending at it" : ""));
        if (ends_at_factor && before % kernel->group_size != 0) short_group[i] = true;
        uint64_t candidates = 0;
        std::vector<uint32_t> got = sieved_results(kernel->kernel->launch_sieved, c, c.k_start,
                                                   sieve_primes, rows, &candidates);
        std::vector<uint32_t> expected =
            expected_results(kernel->limb_bits, c, c.k_start, with.factors, rows);
        sort_found_list(&got);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(candidates, with.survivors.size());
        // The row of the factor itself, for a readable failure.
        const uint32_t row = (uint32_t)((c.position - c.first_position) % rows);
        EXPECT_EQ(got[(size_t)row * RES_ROW_WORDS], 1u) << "row " << row;

        std::vector<uint32_t> none = sieved_results(kernel->kernel->launch_sieved, c, other,
                                                    sieve_primes, rows, &candidates);
        EXPECT_EQ(first_nonzero_word(none), none.size()) << "class " << other % CLASS_COUNT;
        EXPECT_EQ(candidates, without.survivors.size());
        launches++;
      }
    }
  }
  EXPECT_GE(launches, 2 * runnable);
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].group_size > 1 && kernel_runnable(&kernel_table[i])) {
      EXPECT_TRUE(short_group[i]) << kernel_table[i].name << ": no factor ended a short group";
    }
  }
}

#ifdef TOVRIK_CPU_BUILD
// The CPU build's sieved kernels sieve on one thread and decode a whole
// segment at once; the CUDA build's sieve on all threads and decode the
// GPU's chunks. The same factoring round (one candidate per thread, the
// arithmetic of "95bit_mul32", which takes every q below 2^96) behind the
// GPU's shape, with the build's chunk and with the GPU's, puts every known
// factor in the row of its position and nothing else there.
DEFINE_SINGLE_CANDIDATE(any_q_single_candidate, montgomery96_residue)

DEFINE_DEVICE_SIEVE_KERNEL(gpu_shaped_sieved, THREADS_PER_BLOCK, any_q_single_candidate, 1,
                           DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(gpu_shaped_sieved_gpu_chunk, THREADS_PER_BLOCK, any_q_single_candidate,
                           1, DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_GPU_CHUNK_WORDS)

int launch_gpu_shaped_sieved(const device_sieve_launch *a, cudaStream_t stream,
                             unsigned int segments) {
  return LAUNCH_DEVICE_SIEVE(gpu_shaped_sieved, a, stream, segments, THREADS_PER_BLOCK);
}

int launch_gpu_shaped_sieved_gpu_chunk(const device_sieve_launch *a, cudaStream_t stream,
                                       unsigned int segments) {
  return LAUNCH_DEVICE_SIEVE(gpu_shaped_sieved_gpu_chunk, a, stream, segments, THREADS_PER_BLOCK);
}

TEST_F(DeviceSieve, GpuShapeInEitherChunkPutsKnownFactorsInTheirRows) {
  const uint32_t rows = 3 * THREADS_PER_BLOCK + 5;
  const std::pair<const char *, sieved_launch_fn> launches[] = {
      {"the build's chunk", launch_gpu_shaped_sieved},
      {"the GPU's chunk", launch_gpu_shaped_sieved_gpu_chunk}};
  for (const known_factor &f : factors_at_every_kernels_levels()) {
    const int sieve_primes = std::min(DEVICE_SIEVE_PRIMES_DEFAULT, sieve_primes_limit(f.exp));
    for (bool ends_at_factor : {false, true}) {
      const factor_class c = class_around(f, ends_at_factor);
      const launch_reference with = reference_of(f.exp, c.k_start, sieve_primes, c.first_position,
                                                 c.segments, c.last_position);
      const std::vector<uint32_t> expected = expected_results(32, c, c.k_start, with.factors, rows);
      for (const auto &launch : launches) {
        SCOPED_TRACE(testing::Message() << launch.first << " exp " << f.exp << " k " << f.k
                                        << (ends_at_factor ? " ending at it" : ""));
        uint64_t candidates = 0;
        std::vector<uint32_t> got =
            sieved_results(launch.second, c, c.k_start, sieve_primes, rows, &candidates);
        sort_found_list(&got);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(candidates, with.survivors.size());
      }
    }
  }
}

// Only the build's chunk and, in the GPU's shape, the GPU's have a kernel.
TEST_F(DeviceSieve, RecordingRefusesAChunkWithoutAKernel) {
  device_class d;
  device_sieve_launch a = class_on_device(66362159, class_k_start(66362159, 64, 3), 250, &d);
  EXPECT_EQ(device_sieve_record(&a, 0, 1, 1, false, DEVICE_SIEVE_GPU_CHUNK_WORDS),
            cudaErrorInvalidValue);
  EXPECT_EQ(device_sieve_record(&a, 0, 1, 8, true, DEVICE_SIEVE_GPU_CHUNK_WORDS / 2),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// ---- the CPU build's steps of a segment, each against a plain reference ----

bool has_avx512f() { return (cpu_features() & CPU_FEATURE_AVX512F) != 0; }

// The vector listing lists what the portable one does: random words of
// every density, empty and full words, the edges of 16-bit halves, and
// ranges that start and end anywhere (one word, a chunk's edge, the
// segment's end, nothing); it writes no slot past its slack.
TEST(SieveSegmentCpu, VectorListingIsThePortableOnes) {
  if (!has_avx512f()) GTEST_SKIP() << "no AVX-512F here";
  std::mt19937 rng(12345);
  const uint32_t words = (DEVICE_SIEVE_BITS / 32);
  const uint32_t poison = 0xDEADBEEFu;
  for (double density : {0.0, 0.02, 0.2, 0.5, 0.98, 1.0}) {
    std::vector<uint32_t> bits(words + 1);
    for (uint32_t w = 0; w < words; w++) {
      uint32_t x = 0;
      for (int b = 0; b < 32; b++)
        x |= (std::uniform_real_distribution<>(0, 1)(rng) < density ? 1u : 0u) << b;
      bits[w] = x;
    }
    // Single bits at the halves' edges in the first words.
    bits[3] = 1u;
    bits[4] = 1u << 15;
    bits[5] = 1u << 16;
    bits[6] = 1u << 31;
    const std::pair<uint32_t, uint32_t> ranges[] = {{0, words},   {0, 1},        {3, 7},
                                                    {1023, 1025}, {1024, 2048},  {words - 1, words},
                                                    {7, 7},       {5, words - 3}};
    for (const auto &r : ranges) {
      SCOPED_TRACE(testing::Message()
                   << "density " << density << " words " << r.first << " .. " << r.second);
      const size_t room = 32 * (size_t)(r.second - r.first);
      std::vector<uint32_t> want(room + SIEVE_LIST_SLACK, poison),
          got(room + 2 * SIEVE_LIST_SLACK, poison);
      const uint32_t n = sieve_list_words_portable(bits.data(), r.first, r.second, want.data());
      const uint32_t m = sieve_list_words_avx512(bits.data(), r.first, r.second, got.data());
      ASSERT_EQ(m, n);
      EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + m),
                std::vector<uint32_t>(want.begin(), want.begin() + n));
      for (size_t i = n + SIEVE_LIST_SLACK; i < got.size(); i++) ASSERT_EQ(got[i], poison) << i;
    }
  }
}

// Every way of the first strikes is (k_init - x mod p) mod p by plain
// division, for every prime of the table and starts from 0 to the last
// one below 2^52 and past it (where the vector form hands over); the
// large primes' strikes are exactly those of them inside a segment, in
// order, and those of the primes above an eighth of a segment each of their
// strikes inside.
TEST(SieveSegmentCpu, FirstStrikesAreTheRemaindersAndListedStrikesThoseInside) {
  const std::vector<uint32_t> &all = odd_primes();
  std::vector<uint32_t> primes(all.begin() + FIRST_SIEVE_PRIME_INDEX, all.end());
  const uint32_t n = (uint32_t)primes.size();
  std::vector<unsigned long long> reciprocals(n);
  std::vector<uint32_t> k_init(n);
  std::mt19937 rng(777);
  for (uint32_t i = 0; i < n; i++) {
    reciprocals[i] = (unsigned long long)(((u128)1 << 64) / primes[i]);
    k_init[i] = std::uniform_int_distribution<uint32_t>(0, primes[i] - 1)(rng);
  }
  const uint64_t starts[] = {0,
                             DEVICE_SIEVE_BITS,
                             12345ull * DEVICE_SIEVE_BITS,
                             (1ull << 51) + 3 * DEVICE_SIEVE_BITS,
                             SIEVE_FIRST_DOUBLE_LIMIT - DEVICE_SIEVE_BITS,
                             SIEVE_FIRST_DOUBLE_LIMIT - 1,
                             SIEVE_FIRST_DOUBLE_LIMIT,
                             (1ull << 60) + 17};
  for (uint64_t x : starts) {
    SCOPED_TRACE(testing::Message() << "x " << x);
    std::vector<uint32_t> want(n), inside;
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t r = (uint32_t)(x % primes[i]);
      want[i] = (k_init[i] + primes[i] - r) % primes[i];
    }
    // The large primes from the first one above a segment on.
    const uint32_t large =
        (uint32_t)(std::lower_bound(primes.begin(), primes.end(), (uint32_t)DEVICE_SIEVE_BITS) -
                   primes.begin());
    for (uint32_t i = large; i < n; i++) {
      if (want[i] < DEVICE_SIEVE_BITS) inside.push_back(want[i]);
    }
    for (bool avx512 : {false, true}) {
      if (avx512 && !has_avx512f()) continue;
      SCOPED_TRACE(avx512 ? "AVX-512F" : "portable");
      std::vector<uint32_t> got(n + SIEVE_LIST_SLACK);
      sieve_first_strikes(primes.data(), reciprocals.data(), k_init.data(), n, x, got.data(),
                          avx512);
      got.resize(n);
      EXPECT_EQ(got, want);
      std::vector<uint32_t> strikes(n - large + SIEVE_LIST_SLACK);
      uint32_t count =
          sieve_listed_strikes(primes.data() + large, reciprocals.data() + large,
                               k_init.data() + large, n - large, x, 1, strikes.data(), avx512);
      strikes.resize(count);
      EXPECT_EQ(strikes, inside);
      // The primes from an eighth of a segment on, up to 8 strikes each,
      // in any order.
      const uint32_t few = (uint32_t)(std::lower_bound(primes.begin(), primes.end(),
                                                       (uint32_t)DEVICE_SIEVE_BITS / 8) -
                                      primes.begin());
      std::vector<uint32_t> few_want;
      for (uint32_t i = few; i < large; i++) {
        for (uint32_t o = want[i]; o < DEVICE_SIEVE_BITS; o += primes[i]) few_want.push_back(o);
      }
      strikes.assign(8 * (large - few) + SIEVE_LIST_SLACK, 0);
      count = sieve_listed_strikes(primes.data() + few, reciprocals.data() + few,
                                   k_init.data() + few, large - few, x, 8, strikes.data(), avx512);
      strikes.resize(count);
      std::sort(strikes.begin(), strikes.end());
      std::sort(few_want.begin(), few_want.end());
      EXPECT_EQ(strikes, few_want);
    }
  }
}

// The patterns strike what their primes strike one by one, from any
// first strikes, with the segment cut after any last position.
TEST(SieveSegmentCpu, PatternsAreTheirPrimesStrikes) {
  const sieve_patterns &table = sieve_patterns_table();
  std::vector<uint32_t> primes;
  for (const sieve_pattern &g : table.group) {
    for (uint32_t i = 0; i < g.count; i++) primes.push_back(g.primes[i]);
  }
  ASSERT_EQ(primes.size(), (size_t)SIEVE_PATTERN_PRIMES);
  const std::vector<uint32_t> &all = odd_primes();
  EXPECT_EQ(primes,
            std::vector<uint32_t>(all.begin() + FIRST_SIEVE_PRIME_INDEX,
                                  all.begin() + FIRST_SIEVE_PRIME_INDEX + SIEVE_PATTERN_PRIMES))
      << "the sieve's first primes, as the segment sieve takes them";
  std::mt19937 rng(99);
  const uint64_t lasts[] = {
      0,         31, 63, 64, 1000, DEVICE_SIEVE_BITS - 65, DEVICE_SIEVE_BITS - 1, DEVICE_SIEVE_BITS,
      UINT64_MAX};
  for (int round = 0; round < 24; round++) {
    std::vector<uint32_t> first(SIEVE_PATTERN_PRIMES);
    for (size_t i = 0; i < first.size(); i++) {
      // The edges 0 and p - 1 in the first rounds, then at random.
      first[i] = round == 0   ? 0
                 : round == 1 ? primes[i] - 1
                              : std::uniform_int_distribution<uint32_t>(0, primes[i] - 1)(rng);
    }
    uint32_t starts[SIEVE_PATTERN_GROUPS];
    for (uint32_t g = 0, i = 0; g < SIEVE_PATTERN_GROUPS; i += table.group[g].count, g++) {
      starts[g] = sieve_pattern_start(table.group[g], first.data() + i);
    }
    for (uint64_t last : lasts) {
      SCOPED_TRACE(testing::Message() << "round " << round << " last " << last);
      std::vector<uint32_t> want((DEVICE_SIEVE_BITS / 32)), got((DEVICE_SIEVE_BITS / 32));
      for (uint32_t x = 0; x < DEVICE_SIEVE_BITS; x++) {
        bool alive = x <= last;
        for (size_t i = 0; i < primes.size(); i++) alive = alive && x % primes[i] != first[i];
        if (alive) want[x / 32] |= 1u << (x % 32);
      }
      for (bool avx512 : {false, true}) {
        if (avx512 && !has_avx512f()) continue;
        SCOPED_TRACE(avx512 ? "AVX-512F" : "portable");
        std::fill(got.begin(), got.end(), 0x5A5A5A5Au);
        sieve_fill_from_patterns(got.data(), last, starts, avx512);
        ASSERT_EQ(got, want);
      }
    }
  }
}

// The tiles strike what the runs do, for the small primes past the
// patterns (a last pass of fewer primes than a whole one included), from
// first strikes at both ends and at random.
TEST(SieveSegmentCpu, TilesStrikeWhatTheRunsDo) {
  if (!has_avx512f()) GTEST_SKIP() << "no AVX-512F here";
  std::vector<uint32_t> primes;
  for (uint32_t p : odd_primes()) {
    if (p > 79 && p < DEVICE_SIEVE_SHARED_PRIME_LIMIT) primes.push_back(p);
  }
  ASSERT_NE(primes.size() % SIEVE_TILE_PRIMES, 0u) << "the last pass should be short";
  std::mt19937 rng(31);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<uint32_t> first(primes.size());
    for (size_t i = 0; i < primes.size(); i++) {
      first[i] = round == 0   ? 0
                 : round == 1 ? primes[i] - 1
                              : std::uniform_int_distribution<uint32_t>(0, primes[i] - 1)(rng);
    }
    std::vector<uint32_t> want(DEVICE_SIEVE_BITS / 32 + 1);
    for (uint32_t &w : want) w = rng() | rng();
    std::vector<uint32_t> got = want;
    for (size_t i = 0; i < primes.size(); i++) {
      sieve_strike_runs(want.data(), DEVICE_SIEVE_BITS / 32, primes[i], first[i]);
    }
    sieve_strike_small(got.data(), primes.data(), first.data(), (uint32_t)primes.size(), true);
    want.pop_back();  // the spare word
    got.pop_back();
    ASSERT_EQ(got, want);
  }
}

// Two strikes a loop step strike what one a step does, for primes from the
// small ones' end to a segment's size, first strikes at both ends, the
// counts of strikes handed on from a smaller prime, odd and even.
TEST(SieveSegmentCpu, PairedStrikesAreTheSingleOnes) {
  const uint32_t size = DEVICE_SIEVE_BITS;
  std::mt19937 rng(5);
  for (uint32_t p : {521u, 523u, 4093u, 4099u, 43691u, 65521u, 131071u}) {
    for (uint32_t o : {0u, 1u, p / 2, p - 1}) {
      for (uint32_t n_in : {size / 509, size / p, size / p + 1}) {
        SCOPED_TRACE(testing::Message() << "p " << p << " o " << o << " n " << n_in);
        std::vector<uint32_t> want((DEVICE_SIEVE_BITS / 32) + 1), got;
        for (uint32_t &w : want) w = rng();
        got = want;
        uint32_t n_want = n_in, n_got = n_in;
        sieve_strike_bits(want.data(), size, p, o, n_want);
        sieve_strike_pairs(got.data(), size, p, o, n_got);
        EXPECT_EQ(n_got, n_want);
        // The spare word takes the strikes that fall outside: not compared.
        want.pop_back();
        got.pop_back();
        ASSERT_EQ(got, want);
      }
    }
  }
}
#endif

}  // namespace
