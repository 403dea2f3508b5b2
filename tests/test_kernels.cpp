// The kernels' arithmetic against GMP, and real launches through the
// runtime: on the stand-in in the CPU build, on the GPU in the CUDA build,
// where the launches are skipped when there is no device. The arithmetic is
// the host side of the kernel units, in the CUDA build as nvcc's host pass
// compiles it. Random cases print their seed on failure; TOVRIK_TEST_SEED
// replays them and TOVRIK_KERNEL_CASES sets how many there are per kernel.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gpu/arith72.h"
#include "gpu/arith96.h"
#ifdef TOVRIK_CPU_BUILD
#include "gpu/avx2_arith.h"
#include "gpu/cpu64_arith.h"
#include "gpu/ifma52_arith.h"
#endif
#include "gpu/kernel_args.h"
#include "gpu/kernel_common.h"
#include "gpu/kernel_table.h"
#include "gpu/montgomery96.h"
#include "host/driver/known_factors.h"
#include "host/run/class_runner.h"
#include "host/run/factor_report.h"
#include "host/sieve/sieve.h"
#include "params.h"
#include "tests/test_support.h"

namespace {

unsigned long env_number(const char *name, unsigned long fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : fallback;
}

unsigned long test_seed() { return env_number("TOVRIK_TEST_SEED", 20261222); }

void mpz_from_limbs(mpz_t z, const u32 *w, int n, int bits) {
  mpz_set_ui(z, 0);
  for (int i = n - 1; i >= 0; i--) {
    mpz_mul_2exp(z, z, bits);
    mpz_add_ui(z, z, w[i]);
  }
}

void limbs_from_mpz(const mpz_t z, u32 *w, int n) {
  mpz_t t;
  mpz_init_set(t, z);
  for (int i = 0; i < n; i++) {
    w[i] = (u32)mpz_get_ui(t) & 0xFFFFFFFFu;
    mpz_fdiv_q_2exp(t, t, 32);
  }
  mpz_clear(t);
}

// One kernel's arithmetic, 2^exp mod q, and the sizes of q to test it with,
// from the kernel's row.
struct KernelCase {
  int number;
  const char *name;
  int q_bits_lo, q_bits_hi;  // random q between 2^lo and 2^hi
  int bit_min_lowest;        // smallest bit_min the kernel serves
  int bit_min_max;           // largest bit_min the kernel serves
  int limb_bits;
  kernel_residue_fn residue;
};

// Every kernel of the table, with q from 2^21 (or two bit levels below the
// kernel's lowest) to one bit level beyond its highest.
std::vector<KernelCase> kernel_cases() {
  std::vector<KernelCase> cases;
  for (int i = 0; i < kernel_count; i++) {
    const kernel_info &k = kernel_table[i];
    int lo = k.bit_min_lowest > 1 ? k.bit_min_lowest - 2 : 21;
    cases.push_back({k.number, k.name, lo, k.bit_max_highest + 1, k.bit_min_lowest,
                     k.bit_max_highest - 1, k.limb_bits, k.kernel->residue});
  }
  return cases;
}

void PrintTo(const KernelCase &k, std::ostream *os) { *os << k.name; }

class KernelArithmetic : public testing::TestWithParam<KernelCase> {};

// Random prime exponents from 1000003 to 4294967291 and random q = 2 k exp + 1
// of the kernel's sizes, a quarter of them at the bottom and a quarter at the
// top of their bit level; the residue must be GMP's.
TEST_P(KernelArithmetic, ResidueMatchesGmp) {
  const KernelCase &kc = GetParam();
  const kernel_info *kernel = kernel_by_number(kc.number);
  if (!kernel_runnable(kernel)) GTEST_SKIP() << not_run_here(kernel);
  unsigned long seed = test_seed() + (unsigned long)kc.number;
  unsigned long cases = env_number("TOVRIK_KERNEL_CASES", 30000);
  std::mt19937_64 rng(seed);
  mpz_t p, q, r, lo, hi, span, zk;
  mpz_inits(p, q, r, lo, hi, span, zk, NULL);
  gmp_randstate_t gr;
  gmp_randinit_default(gr);
  gmp_randseed_ui(gr, seed);
  unsigned long done = 0;
  while (done < cases) {
    mpz_set_ui(p, 1000003 + rng() % (4294967291u - 1000003));
    mpz_nextprime(p, p);
    if (mpz_cmp_ui(p, 4294967291u) > 0) continue;
    u32 exp = (u32)mpz_get_ui(p);
    int b = kc.q_bits_lo + (int)(rng() % (unsigned)(kc.q_bits_hi - kc.q_bits_lo));
    // k range for 2^b <= q < 2^(b+1)
    mpz_ui_pow_ui(lo, 2, b);
    mpz_sub_ui(lo, lo, 1);
    mpz_cdiv_q_ui(lo, lo, 2 * (unsigned long)exp);
    mpz_ui_pow_ui(hi, 2, b + 1);
    mpz_sub_ui(hi, hi, 1);
    mpz_fdiv_q_ui(hi, hi, 2 * (unsigned long)exp);
    if (mpz_sgn(lo) == 0) mpz_set_ui(lo, 1);
    if (mpz_cmp(hi, lo) < 0 || mpz_sizeinbase(hi, 2) > 64) continue;
    mpz_sub(span, hi, lo);
    int where = (int)(rng() % 4);
    if (where == 0) {
      mpz_set_ui(zk, rng() % 64);
      if (mpz_cmp(zk, span) > 0) mpz_set(zk, span);
      mpz_add(zk, lo, zk);
    } else if (where == 1) {
      mpz_set_ui(zk, rng() % 64);
      if (mpz_cmp(zk, span) > 0) mpz_set(zk, span);
      mpz_sub(zk, hi, zk);
    } else {
      mpz_add_ui(span, span, 1);
      mpz_urandomm(zk, gr, span);
      mpz_add(zk, lo, zk);
    }
    u64 k = (u64)mpz_get_ui(zk);
    if (sizeof(unsigned long) < 8) continue;
    int bit_min = (int)(rng() % 3) == 0 ? 1 + (int)(rng() % (unsigned)kc.bit_min_max)
                                        : (b < kc.bit_min_max ? b : kc.bit_min_max);
    if (bit_min < kc.bit_min_lowest) {
      bit_min =
          kc.bit_min_lowest + (int)(rng() % (unsigned)(kc.bit_min_max - kc.bit_min_lowest + 1));
    }
    int e = 0;
    int low_bits = exp_low_bits_for(exp, bit_min, &e);
    u32 res[3], qw[3];
    kc.residue(exp, k, low_bits, e, res, qw);
    mpz_mul_ui(q, zk, 2 * (unsigned long)exp);
    mpz_add_ui(q, q, 1);
    mpz_t got, qgot;
    mpz_inits(got, qgot, NULL);
    mpz_from_limbs(got, res, 3, kc.limb_bits);
    mpz_from_limbs(qgot, qw, 3, kc.limb_bits);
    mpz_set_ui(r, 2);
    mpz_powm_ui(r, r, exp, q);
    bool ok = mpz_cmp(got, r) == 0 && mpz_cmp(qgot, q) == 0;
    if (!ok) {
      char *qs = mpz_get_str(nullptr, 10, q), *rs = mpz_get_str(nullptr, 10, r),
           *gs = mpz_get_str(nullptr, 10, got);
      ADD_FAILURE() << kc.name << " seed " << seed << ": exp " << exp << " k " << k << " q " << qs
                    << " bit_min " << bit_min << ": 2^exp mod q = " << rs << ", kernel gives "
                    << gs;
      free(qs);
      free(rs);
      free(gs);
      mpz_clears(got, qgot, NULL);
      break;
    }
    mpz_clears(got, qgot, NULL);
    done++;
  }
  gmp_randclear(gr);
  mpz_clears(p, q, r, lo, hi, span, zk, NULL);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelArithmetic, testing::ValuesIn(kernel_cases()),
                         [](const testing::TestParamInfo<KernelCase> &i) {
                           std::string n = i.param.name;
                           for (char &c : n) c = isalnum((unsigned char)c) ? c : '_';
                           return n;
                         });

// A random normalised modulus q' (bit 95 set), biased to the edges: runs of
// ones and zeros exercise the carries.
void random_modulus(std::mt19937_64 &rng, u32 q[3]) {
  for (int i = 0; i < 3; i++) {
    switch (rng() % 4) {
      case 0: q[i] = 0xFFFFFFFFu; break;
      case 1: q[i] = (u32)(rng() % 3); break;
      default: q[i] = (u32)rng();
    }
  }
  q[2] |= 0x80000000u;
  q[0] |= 1;
}

void random_wide(std::mt19937_64 &rng, u32 *x, int n) {
  for (int i = 0; i < n; i++) {
    switch (rng() % 4) {
      case 0: x[i] = 0xFFFFFFFFu; break;
      case 1: x[i] = 0; break;
      default: x[i] = (u32)rng();
    }
  }
}

TEST(Reductions, BarrettAndFloatLongDivisionMatchGmp) {
  unsigned long seed = test_seed();
  std::mt19937_64 rng(seed);
  mpz_t x, qz, want, got, mu;
  mpz_inits(x, qz, want, got, mu, NULL);
  unsigned long cases = env_number("TOVRIK_KERNEL_CASES", 30000) * 10;
  for (unsigned long n = 0; n < cases; n++) {
    mod96 m;
    random_modulus(rng, m.q);
    m.shift = 0;
    mod96_setup_float(&m);
    mod96 mi = m;
    mod96_setup_mu_float(&m);
    mod96_setup_mu_integer(&mi);
    ASSERT_TRUE(m.mu[0] == mi.mu[0] && m.mu[1] == mi.mu[1] && m.mu[2] == mi.mu[2])
        << "seed " << seed;
    mpz_from_limbs(qz, m.q, 3, 32);
    mpz_ui_pow_ui(mu, 2, 192);
    mpz_fdiv_q(mu, mu, qz);
    u32 muw[4];
    limbs_from_mpz(mu, muw, 4);
    ASSERT_TRUE(muw[3] == 1 && muw[0] == m.mu[0] && muw[1] == m.mu[1] && muw[2] == m.mu[2])
        << "seed " << seed << " case " << n;
    u32 xw[6], r[3];
    random_wide(rng, xw, 6);
    mpz_from_limbs(x, xw, 6, 32);
    mpz_mod(want, x, qz);
    barrett_reduce(&m, xw, r);
    mpz_from_limbs(got, r, 3, 32);
    ASSERT_EQ(mpz_cmp(got, want), 0) << "Barrett, seed " << seed << " case " << n;
    reduce192(REDUCE_FLOAT, &m, xw, r);
    mpz_from_limbs(got, r, 3, 32);
    ASSERT_EQ(mpz_cmp(got, want), 0) << "float long division, seed " << seed << " case " << n;
  }
  mpz_clears(x, qz, want, got, mu, NULL);
}

TEST(Reductions, TwentyFourBitLongDivisionMatchesGmp) {
  unsigned long seed = test_seed() + 7;
  std::mt19937_64 rng(seed);
  mpz_t x, qz, want, got;
  mpz_inits(x, qz, want, got, NULL);
  unsigned long cases = env_number("TOVRIK_KERNEL_CASES", 30000) * 10;
  for (unsigned long n = 0; n < cases; n++) {
    u32 q[3];
    for (int i = 0; i < 3; i++) q[i] = (rng() % 3 == 0) ? 0xFFFFFFu : (u32)rng() & 0xFFFFFFu;
    q[2] |= 0x800000u;
    q[0] |= 1;
    mod72 m;
    mod72_setup(&m, q);
    ASSERT_EQ(m.shift, 0);
    u32 xw[7];
    for (int i = 0; i < 6; i++) xw[i] = (rng() % 3 == 0) ? 0xFFFFFFu : (u32)rng() & 0xFFFFFFu;
    xw[6] = 0;
    mpz_from_limbs(x, xw, 6, 24);
    mpz_from_limbs(qz, q, 3, 24);
    mpz_mod(want, x, qz);
    fld_reduce72(&m, xw, 6);
    mpz_from_limbs(got, xw, 3, 24);
    ASSERT_EQ(mpz_cmp(got, want), 0) << "seed " << seed << " case " << n;
  }
  mpz_clears(x, qz, want, got, NULL);
}

TEST(LaunchArguments, WorkedExamples) {
  int e = 0;
  EXPECT_EQ(exp_low_bits_for(50804297, 67, &e), 19);
  EXPECT_EQ(e, 96);
  for (int bit_min : {1, 10, 20}) {
    EXPECT_EQ(exp_low_bits_for(50804297, bit_min, &e), 21);
    EXPECT_EQ(e, 24);
  }
  EXPECT_EQ(50804297u >> 19, 96u);
  int192 p = start_power_192(96);
  EXPECT_TRUE(p.d0 == 0 && p.d1 == 0 && p.d2 == 0 && p.d3 == 1 && p.d4 == 0 && p.d5 == 0);
  int144 p24 = start_power_144(96);
  EXPECT_TRUE(p24.d0 == 0 && p24.d1 == 0 && p24.d2 == 0 && p24.d3 == 0 && p24.d4 == 1 &&
              p24.d5 == 0);
  int96 k = k_batch_96(0x19DE1BB8B53ULL);
  EXPECT_EQ(k.d0, 0xE1BB8B53u);
  EXPECT_EQ(k.d1, 0x19Du);
  EXPECT_EQ(k.d2, 0u);
  int72 k24 = k_batch_72(0x19DE1BB8B53ULL);
  EXPECT_EQ(k24.d0, 0xBB8B53u);
  EXPECT_EQ(k24.d1, 0x19DE1u);
  EXPECT_EQ(k24.d2, 0u);
  // The start exponent never exceeds 2 max(20, bit_min) - 1.
  for (unsigned int exp : {1000003u, 50804297u, 4294967291u, 2147483659u}) {
    for (int bit_min = 1; bit_min <= 94; bit_min++) {
      int low = exp_low_bits_for(exp, bit_min, &e);
      int floor_bits = bit_min > 20 ? bit_min : 20;
      EXPECT_GE(e, floor_bits);
      EXPECT_LE(e, 2 * floor_bits - 1);
      EXPECT_EQ(exp >> low, (unsigned int)e);
      EXPECT_GE(low, 1);
    }
  }
}

// Real launches through the runtime, on the stand-in or on the GPU.
class KernelLaunch : public testing::Test {
 protected:
  static const int kThreads = 512;
  void SetUp() override {
    SKIP_WITHOUT_CUDA_DEVICE();
    ASSERT_EQ(cudaStreamCreate(&stream_[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream_[1]), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d_ktab_, kThreads * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d_RES_, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    cudaFree(d_ktab_);
    cudaFree(d_RES_);
    cudaStreamDestroy(stream_[0]);
    cudaStreamDestroy(stream_[1]);
  }
  // Launches kernel `number` for a batch whose thread `row` holds k (offset
  // stride 1, so thread t tests k_batch + t * 4620).
  int launch(int number, unsigned int exp, int bit_min, uint64_t k_batch, int s = 0) {
    class_launch_args args;
    args.exp = exp;
    args.bit_min = bit_min;
    args.exp_low_bits = exp_low_bits_for(exp, bit_min, &args.start_exponent);
    args.threads_per_grid = kThreads;
    args.d_RES = d_RES_;
    return kernel_by_number(number)->kernel->launch(&args, stream_[s], d_ktab_, k_batch);
  }
  void fill_ktab() {
    std::vector<unsigned int> t(kThreads);
    for (int i = 0; i < kThreads; i++) t[i] = (unsigned int)i;
    cudaMemcpy(d_ktab_, t.data(), kThreads * 4, cudaMemcpyHostToDevice);
  }
  std::vector<unsigned int> result() {
    std::vector<unsigned int> r(kThreads * RES_ROW_WORDS);
    cudaDeviceSynchronize();
    cudaMemcpy(r.data(), d_RES_, r.size() * 4, cudaMemcpyDeviceToHost);
    return r;
  }
  cudaStream_t stream_[2];
  unsigned int *d_ktab_ = nullptr, *d_RES_ = nullptr;
};

// The slot words of q, most significant first, in the kernel's limbs.
void slot_words(int kernel, unsigned int exp, uint64_t k, unsigned int w[3]) {
  unsigned __int128 q = (unsigned __int128)2 * k * exp + 1;
  const int bits = kernel_by_number(kernel)->limb_bits;
  const unsigned int mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  w[0] = (unsigned int)(q >> (2 * bits));
  w[1] = (unsigned int)(q >> bits) & mask;
  w[2] = (unsigned int)q & mask;
}

// The kernels of a level, and all kernels, that this processor runs.
std::vector<int> kernels_for_level(int b) {
  std::vector<int> k;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_serves(&kernel_table[i], b, b + 1) && runs_here(&kernel_table[i]))
      k.push_back(kernel_table[i].number);
  }
  return k;
}

std::vector<int> every_kernel() {
  std::vector<int> k;
  for (int i = 0; i < kernel_count; i++) {
    if (runs_here(&kernel_table[i])) k.push_back(kernel_table[i].number);
  }
  return k;
}

TEST_F(KernelLaunch, EveryKnownFactorIsReportedByEveryKernelOfItsLevel) {
  fill_ktab();
  int launches = 0;
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    for (int kernel : kernels_for_level(f.bit_min)) {
      // The factor in thread 37 when k allows it, else in thread 0.
      int row = f.k >= 37ull * CLASS_COUNT ? 37 : 0;
      ASSERT_EQ(cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
      ASSERT_EQ(launch(kernel, f.exp, f.bit_min, f.k - (uint64_t)row * CLASS_COUNT), 0);
      std::vector<unsigned int> r = result();
      unsigned int w[3];
      slot_words(kernel, f.exp, f.k, w);
      const unsigned int *line = &r[row * RES_ROW_WORDS];
      ASSERT_EQ(line[0], 1u) << "kernel " << kernel << " exp " << f.exp << " k " << f.k;
      ASSERT_TRUE(line[1] == w[0] && line[2] == w[1] && line[3] == w[2])
          << "kernel " << kernel << " exp " << f.exp << " k " << f.k;
      // The row is the one entry of the found list.
      ASSERT_EQ(r[RES_FOUND_COUNT_INDEX], 1u) << "kernel " << kernel << " exp " << f.exp;
      ASSERT_EQ(r[RES_FOUND_ENTRY_INDEX(0)], (unsigned int)row) << "kernel " << kernel;
      launches++;
    }
  }
  EXPECT_GT(launches, known_factor_count);
}

TEST_F(KernelLaunch, BatchWithoutFactorLeavesTheArrayUntouched) {
  fill_ktab();
  std::vector<unsigned int> marked(kThreads * RES_ROW_WORDS);
  for (size_t i = 0; i < marked.size(); i++) marked[i] = (i % RES_ROW_WORDS == 0) ? 0 : 0xA5A5A5A5u;
  for (int kernel : every_kernel()) {
    cudaMemcpy(d_RES_, marked.data(), marked.size() * 4, cudaMemcpyHostToDevice);
    // k far from the factor of 50804297 (k = 1777608657747), no factor in
    // the batch.
    ASSERT_EQ(launch(kernel, 50804297, 67, 1777608657747ULL + 4620ULL * 1000), 0);
    EXPECT_EQ(result(), marked) << kernel;
  }
}

TEST_F(KernelLaunch, ARowWithTenFactorsOnlyCountsOn) {
  fill_ktab();
  std::vector<unsigned int> r(kThreads * RES_ROW_WORDS, 0);
  const uint64_t k = 1777608657747ULL;
  r[0] = 10;
  for (int s = 1; s <= 30; s++) r[s] = 0x11110000u + (unsigned int)s;
  for (int kernel : every_kernel()) {
    cudaMemcpy(d_RES_, r.data(), r.size() * 4, cudaMemcpyHostToDevice);
    ASSERT_EQ(launch(kernel, 50804297, 67, k), 0);
    std::vector<unsigned int> got = result();
    EXPECT_EQ(got[0], 11u);
    for (int s = 1; s <= 30; s++) EXPECT_EQ(got[s], r[s]);
    EXPECT_EQ(got[31], 0u);
  }
}

TEST_F(KernelLaunch, TwoStreamsFindingAFactorAtTheSameThreadKeepBoth) {
  fill_ktab();
  cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4);
  // Two factors of 2^50804297 - 1 ... of two exponents, each in thread 5.
  const known_factor a = {50804297, 67, 1777608657747ULL};
  const known_factor b = {49635893, 67, 2822192209735ULL};
  ASSERT_EQ(launch(KERNEL_BARRETT79_MUL32, a.exp, a.bit_min, a.k - 5 * CLASS_COUNT, 0), 0);
  ASSERT_EQ(launch(KERNEL_BARRETT79_MUL32, b.exp, b.bit_min, b.k - 5 * CLASS_COUNT, 1), 0);
  std::vector<unsigned int> r = result();
  const unsigned int *line = &r[5 * RES_ROW_WORDS];
  EXPECT_EQ(line[0], 2u);
  unsigned int wa[3], wb[3];
  slot_words(KERNEL_BARRETT79_MUL32, a.exp, a.k, wa);
  slot_words(KERNEL_BARRETT79_MUL32, b.exp, b.k, wb);
  bool a_first = line[1] == wa[0] && line[2] == wa[1] && line[3] == wa[2] && line[4] == wb[0] &&
                 line[5] == wb[1] && line[6] == wb[2];
  bool b_first = line[1] == wb[0] && line[2] == wb[1] && line[3] == wb[2] && line[4] == wa[0] &&
                 line[5] == wa[1] && line[6] == wa[2];
  EXPECT_TRUE(a_first || b_first);
}

// ---- the CPU build's native kernels: groups of interleaved candidates ----
// The CUDA build has neither their rows nor their arithmetic.
#ifdef TOVRIK_CPU_BUILD

void mpz_from_u128(mpz_t z, unsigned __int128 x) {
  mpz_set_ui(z, (unsigned long)(uint64_t)(x >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, (unsigned long)(uint64_t)x);
}

std::vector<const kernel_info *> native_kernels() {
  std::vector<const kernel_info *> k;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].family == KERNEL_FAMILY_CPU) k.push_back(&kernel_table[i]);
  }
  return k;
}

// A k >= 1 whose q = 2 k exp + 1 has `bits` bits, a quarter of them at the
// bottom and a quarter at the top of that size; 0 when no k < 2^64 gives
// one.
uint64_t k_of_size(std::mt19937_64 &rng, unsigned int exp, int bits) {
  unsigned __int128 lo = ((unsigned __int128)1 << (bits - 1)) / (2 * (uint64_t)exp) + 1;
  unsigned __int128 hi = (((unsigned __int128)1 << bits) - 2) / (2 * (uint64_t)exp);
  if (hi > ~(uint64_t)0) hi = ~(uint64_t)0;
  if (lo > hi) return 0;
  const unsigned __int128 span = hi - lo + 1, near = span < 8 ? span : 8;
  switch (rng() % 4) {
    case 0: return (uint64_t)(lo + rng() % near);
    case 1: return (uint64_t)(hi - rng() % near);
    default: return (uint64_t)(lo + (unsigned __int128)rng() % span);
  }
}

// Each lane of a group against GMP, its neighbours of other sizes: lanes of
// one group differ in q from the kernel's smallest to far beyond its top
// (to 2^96, which sends the group to the wide arithmetic), and now and then
// k = 0 (q = 1, residue 0). A fault that mixes up lanes, or loses a carry
// in one of them, shows in that lane alone.
TEST(NativeGroups, EveryLaneMatchesGmpWhateverItsNeighbours) {
  const std::vector<const kernel_info *> kernels = native_kernels();
  ASSERT_EQ(kernels.size(), 5u);
  unsigned long seed = test_seed() + 101;
  unsigned long groups = env_number("TOVRIK_KERNEL_CASES", 30000) / 10;
  std::mt19937_64 rng(seed);
  mpz_t p, q, r, got;
  mpz_inits(p, q, r, got, NULL);
  for (const kernel_info *kernel : kernels) {
    ASSERT_NE(kernel->group, nullptr) << kernel->name;
    if (!runs_here(kernel)) continue;
    const int n = kernel->group_size;
    ASSERT_LE(n, NATIVE_GROUP_MAX);
    for (unsigned long g = 0; g < groups; g++) {
      mpz_set_ui(p, 1000003 + rng() % (4294967291u - 1000003));
      mpz_nextprime(p, p);
      if (mpz_cmp_ui(p, 4294967291u) > 0) continue;
      const unsigned int exp = (unsigned int)mpz_get_ui(p);
      std::vector<uint64_t> k(n);
      // Half the groups stay within the kernel's levels, so that a group of
      // many lanes also runs its own arithmetic and not only the fallback
      // that one lane beyond them sends it to.
      const bool beyond = rng() % 2 == 0;
      for (int l = 0; l < n; l++) {
        // Up to 2^96: the result words hold 96 bits.
        int top = !beyond          ? kernel->bit_max_highest
                  : rng() % 4 == 0 ? 96
                                   : kernel->bit_max_highest + 1;
        int bits = 22 + (int)(rng() % (unsigned)(top - 22 + 1));
        k[l] = rng() % 50 == 0 ? 0 : k_of_size(rng, exp, bits);
        if (k[l] == 0 && rng() % 2 == 0) k[l] = 1;
      }
      std::vector<unsigned int> res(3 * n), qw(3 * n);
      kernel->group(exp, k.data(), (unsigned int(*)[3])res.data(), (unsigned int(*)[3])qw.data());
      for (int l = 0; l < n; l++) {
        mpz_from_u128(q, (unsigned __int128)k[l] * (2 * (uint64_t)exp) + 1);
        mpz_set_ui(r, 2);
        mpz_powm_ui(r, r, exp, q);
        mpz_from_limbs(got, &qw[3 * l], 3, 32);
        ASSERT_EQ(mpz_cmp(got, q), 0) << kernel->name << " seed " << seed << " lane " << l;
        mpz_from_limbs(got, &res[3 * l], 3, 32);
        ASSERT_EQ(mpz_cmp(got, r), 0)
            << kernel->name << " seed " << seed << " exp " << exp << " lane " << l << " k " << k[l];
      }
    }
  }
  mpz_clears(p, q, r, got, NULL);
}

// The lanes a group function returns as hits, which are all a launch reads,
// are exactly those whose residue is 1: known factors of the table placed in
// the first, the last and random lanes of a group whose other lanes hold
// other candidates of the same exponent, and the full residues of the same
// group agree.
TEST(NativeGroups, HitsAreExactlyTheLanesOfFactors) {
  std::mt19937_64 rng(test_seed() + 107);
  for (const kernel_info *kernel : native_kernels()) {
    if (!runs_here(kernel)) continue;
    ASSERT_NE(kernel->hits, nullptr) << kernel->name;
    const int n = kernel->group_size;
    int checked = 0;
    for (int f = 0; f < known_factor_count && checked < 40; f += 1 + (int)(rng() % 97)) {
      const known_factor &row = known_factors[f];
      if (!kernel_serves(kernel, row.bit_min, row.bit_min + 1)) continue;
      checked++;
      std::vector<uint64_t> k(n);
      uint64_t want = 0;
      for (int l = 0; l < n; l++) {
        const bool factor = l == 0 || l == n - 1 || rng() % 5 == 0;
        // A neighbour of the factor's k: the same size of q, and (the table's
        // factors being the smallest of their levels, or far apart) no factor.
        k[l] = factor ? row.k : row.k + 1 + rng() % 1000;
        if (factor) want |= (uint64_t)1 << l;
      }
      std::vector<unsigned int> res(3 * n), qw(3 * n);
      kernel->group(row.exp, k.data(), (unsigned int(*)[3])res.data(),
                    (unsigned int(*)[3])qw.data());
      uint64_t ones = 0;
      for (int l = 0; l < n; l++) {
        if (res[3 * l] == 1 && res[3 * l + 1] == 0 && res[3 * l + 2] == 0) ones |= (uint64_t)1 << l;
      }
      const uint64_t hits = kernel->hits(row.exp, k.data());
      EXPECT_EQ(hits, ones) << kernel->name << " M" << row.exp << " k " << row.k;
      // Every lane of the factor; a neighbour that is a factor too only adds.
      EXPECT_EQ(hits & want, want) << kernel->name << " M" << row.exp << " k " << row.k;
    }
    EXPECT_GT(checked, 0) << kernel->name;
  }
}

// The pieces of the native arithmetic at the edges of their bounds, the
// instruction sequences and the portable forms alike. One limb: a^2 R^-1
// mod q for a < q up to q = 2^64 - 1 (doubled, below 2^63); two limbs:
// a^2 R^-1 mod q below 2q for a up to 4q - 1, the narrow kind up to
// q < 2^93 and the wide one up to 2^97 - 1.
TEST(NativeArithmetic, SquaresAgreeWithGmpAtTheirBounds) {
  unsigned long seed = test_seed() + 103;
  std::mt19937_64 rng(seed);
  mpz_t qz, az, want, got, rinv;
  mpz_inits(qz, az, want, got, rinv, NULL);
  unsigned long cases = env_number("TOVRIK_KERNEL_CASES", 30000) * 3;
  for (unsigned long n = 0; n < cases; n++) {
    // One limb.
    uint64_t q = rng() >> (rng() % 40);
    q |= 1;
    if (rng() % 8 == 0) q = ~(uint64_t)0 - 2 * (rng() % 16);
    const uint64_t choices[] = {0, 1, q - 1, q - 2, rng() % q};
    const uint64_t a = choices[rng() % 5];
    const uint64_t qinv = cpu64_inverse(q);
    ASSERT_EQ(q * qinv, 1u) << q;
    mpz_set_ui(qz, q);
    mpz_set_ui(rinv, 1);
    mpz_mul_2exp(rinv, rinv, 64);
    ASSERT_NE(mpz_invert(rinv, rinv, qz), 0);
    mpz_set_ui(az, a);
    mpz_mul(want, az, az);
    mpz_mul(want, want, rinv);
    mpz_mod(want, want, qz);
    ASSERT_EQ(cpu64_mont64_square(a, q, qinv), mpz_get_ui(want)) << "q " << q << " a " << a;
    ASSERT_EQ(cpu64_mont64_square_portable(a, q, qinv), mpz_get_ui(want)) << "q " << q;
    if (q >> 63 == 0) {
      mpz_mul_2exp(want, want, 1);
      mpz_mod(want, want, qz);
      ASSERT_EQ(cpu64_mont64_square_double(a, q, qinv), mpz_get_ui(want)) << "q " << q;
      ASSERT_EQ(cpu64_mont64_square_double_portable(a, q, qinv), mpz_get_ui(want)) << "q " << q;
    }
    mpz_mul(want, az, rinv);
    mpz_mod(want, want, qz);
    ASSERT_EQ(cpu64_mont64_out(a, q, qinv), mpz_get_ui(want)) << "q " << q << " a " << a;
    mpz_mul_2exp(want, az, 1);
    mpz_mod(want, want, qz);
    ASSERT_EQ(cpu64_mont64_double(a, q), mpz_get_ui(want)) << "q " << q << " a " << a;

    // Two limbs, both kinds.
    for (int wide = 0; wide < 2; wide++) {
      const int top = wide ? 97 : 93;
      const int bits = 2 + (int)(rng() % (unsigned)(top - 1));
      unsigned __int128 Q = ((unsigned __int128)rng() << 64 | rng()) >> (128 - bits);
      Q |= (unsigned __int128)1 << (bits - 1);
      if (rng() % 8 == 0 && bits > 8) Q = ((unsigned __int128)1 << bits) - 1 - 2 * (rng() % 16);
      Q |= 1;
      const unsigned __int128 a_choices[] = {
          0, 1, 4 * Q - 1, 2 * Q - 1, Q, (((unsigned __int128)rng() << 64) | rng()) % (4 * Q)};
      const unsigned __int128 A = a_choices[rng() % 6];
      const uint64_t q0 = (uint64_t)Q, q1 = (uint64_t)(Q >> 64);
      const uint64_t ninv = 0 - cpu64_inverse(q0);
      mpz_from_u128(qz, Q);
      mpz_set_ui(rinv, 1);
      mpz_mul_2exp(rinv, rinv, 128);
      ASSERT_NE(mpz_invert(rinv, rinv, qz), 0);
      mpz_from_u128(az, A);
      mpz_mul(want, az, az);
      mpz_mul(want, want, rinv);
      mpz_mod(want, want, qz);
      uint64_t a0 = (uint64_t)A, a1 = (uint64_t)(A >> 64);
      uint64_t b0 = a0, b1 = a1;
      if (wide) {
        cpu64_mont128_square<true>(a0, a1, q0, q1, ninv);
        cpu64_mont128_square_portable<true>(b0, b1, q0, q1, ninv);
      } else {
        cpu64_mont128_square<false>(a0, a1, q0, q1, ninv);
        cpu64_mont128_square_portable<false>(b0, b1, q0, q1, ninv);
      }
      const unsigned __int128 R = ((unsigned __int128)a1 << 64) | a0;
      ASSERT_TRUE(a0 == b0 && a1 == b1) << "wide " << wide << " seed " << seed << " case " << n;
      ASSERT_LT(R, 2 * Q) << "wide " << wide << " seed " << seed << " case " << n;
      mpz_from_u128(got, R);
      mpz_mod(got, got, qz);
      ASSERT_EQ(mpz_cmp(got, want), 0) << "wide " << wide << " seed " << seed << " case " << n;
      if (A < 2 * Q) {
        mpz_mul(want, az, rinv);
        mpz_mod(want, want, qz);
        mpz_from_u128(got, cpu64_mont128_out((uint64_t)A, (uint64_t)(A >> 64), q0, q1, ninv));
        ASSERT_EQ(mpz_cmp(got, want), 0) << "out, seed " << seed << " case " << n;
      }
    }
  }
  mpz_clears(qz, az, want, got, rinv, NULL);
}

// The start powers 2^j R mod q for every j the kernels use, with q from 1
// (k = 0) through the sizes where 2^j reaches past q to the largest q of
// each kind.
TEST(NativeArithmetic, StartPowersAgreeWithGmp) {
  std::mt19937_64 rng(test_seed() + 107);
  mpz_t qz, want, got;
  mpz_inits(qz, want, got, NULL);
  for (int n = 0; n < 2000; n++) {
    uint64_t q = (rng() >> (rng() % 64)) | 1;
    if (n % 50 == 0) q = 1;
    if (n % 50 == 1) q = ~(uint64_t)0;
    const unsigned int j = (unsigned int)(rng() % (CPU64_LIMIT64 + 1));
    mpz_set_ui(qz, q);
    mpz_ui_pow_ui(want, 2, 64 + j);
    mpz_mod(want, want, qz);
    ASSERT_EQ(cpu64_mont64_pow2(j, q), mpz_get_ui(want)) << "q " << q << " j " << j;

    unsigned __int128 Q = (((unsigned __int128)rng() << 64) | rng()) >> (31 + rng() % 97);
    Q |= 1;
    if (n % 50 == 2) Q = ((unsigned __int128)1 << 97) - 1;
    const unsigned int j2 = (unsigned int)(rng() % (CPU64_LIMIT128 + 1));
    mpz_from_u128(qz, Q);
    mpz_ui_pow_ui(want, 2, 128 + j2);
    mpz_mod(want, want, qz);
    mpz_from_u128(got, cpu64_mont128_pow2(j2, Q));
    ASSERT_EQ(mpz_cmp(got, want), 0) << "j " << j2;
  }
  mpz_clears(qz, want, got, NULL);
}

// The split of the exponent into the start power and the squarings: the
// largest leading value within the limit, and the bits that remain.
TEST(NativeArithmetic, ExponentSplit) {
  const struct {
    unsigned int exp, limit, start;
    int low;
  } cases[] = {
      {66362159u, 63, 63, 20},   {66362159u, 31, 31, 21},   {1000003u, 63, 61, 14},
      {1000003u, 31, 30, 15},    {4294967291u, 63, 63, 26}, {4294967291u, 31, 31, 27},
      {2147483659u, 31, 16, 27}, {11u, 63, 11, 0},          {1u, 31, 1, 0},
  };
  for (const auto &c : cases) {
    unsigned int start = 0;
    int low = cpu64_split_exponent(c.exp, c.limit, &start);
    EXPECT_EQ(start, c.start) << c.exp << " " << c.limit;
    EXPECT_EQ(low, c.low) << c.exp << " " << c.limit;
    EXPECT_EQ(((uint64_t)start << low) | (c.exp & ((1ull << low) - 1)), c.exp);
  }
}

// The AVX2 step, four lanes of different q at once (a lane that took a
// neighbour's q or carry shows), at the edges of its bounds: q from 1 and 3
// to 2^86 - 1, a from 0 to 2q - 1; the result below 2q with 30-bit limbs,
// congruent to a^2 R^-1 (doubled when asked) with R = 2^90. Beside it ninv,
// the final reduction (a R^-1 below q: q itself comes out as 0) and the
// start powers.
bool avx2_here() { return (cpu_features() & CPU_FEATURE_AVX2) != 0; }

unsigned __int128 random_q(std::mt19937_64 &rng, int top) {
  const int bits = 1 + (int)(rng() % (unsigned)top);
  unsigned __int128 q = (((unsigned __int128)rng() << 64) | rng()) >> (128 - bits);
  q |= (unsigned __int128)1 << (bits - 1);
  switch (rng() % 8) {
    case 0: q = ((unsigned __int128)1 << top) - 1 - 2 * (rng() % 16); break;
    case 1: q = 1 + 2 * (rng() % 3); break;
    default: break;
  }
  return q | 1;
}

TEST(NativeArithmetic, Avx2StepAgreesWithGmpAtItsBounds) {
  if (!avx2_here()) GTEST_SKIP() << "this processor has no AVX2";
  unsigned long seed = test_seed() + 109;
  std::mt19937_64 rng(seed);
  mpz_t qz, az, want, got, rinv;
  mpz_inits(qz, az, want, got, rinv, NULL);
  const unsigned __int128 mask = AVX2_LIMB_MASK;
  unsigned long cases = env_number("TOVRIK_KERNEL_CASES", 30000) * 2;
  for (unsigned long n = 0; n < cases; n++) {
    unsigned __int128 Q[4], A[4];
    uint64_t a[3][4], q[3][4], ninv[4];
    for (int l = 0; l < 4; l++) {
      Q[l] = random_q(rng, AVX2_MONT90_BITS);
      const unsigned __int128 choices[] = {
          0,    1,        2 * Q[l] - 1,
          Q[l], Q[l] - 1, (((unsigned __int128)rng() << 64) | rng()) % (2 * Q[l])};
      A[l] = choices[rng() % 6];
      for (int i = 0; i < 3; i++) {
        a[i][l] = (uint64_t)((A[l] >> (30 * i)) & (i < 2 ? mask : ~(unsigned __int128)0));
        q[i][l] = (uint64_t)((Q[l] >> (30 * i)) & (i < 2 ? mask : ~(unsigned __int128)0));
      }
    }
    uint64_t o[3][4];
    memcpy(o, a, sizeof o);
    const bool twice = rng() % 2 == 0;
    avx2_mont90_lanes(a, q, twice, false, ninv);
    avx2_mont90_lanes(o, q, false, true, ninv);
    for (int l = 0; l < 4; l++) {
      ASSERT_EQ(((uint64_t)Q[l] * ninv[l] + 1) & AVX2_LIMB_MASK, 0u) << "ninv, lane " << l;
      mpz_from_u128(qz, Q[l]);
      mpz_set_ui(rinv, 1);
      mpz_mul_2exp(rinv, rinv, 90);
      ASSERT_NE(mpz_invert(rinv, rinv, qz), 0);
      mpz_from_u128(az, A[l]);
      mpz_mul(want, az, az);
      if (twice) mpz_mul_2exp(want, want, 1);
      mpz_mul(want, want, rinv);
      mpz_mod(want, want, qz);
      ASSERT_LT(a[0][l], 1u << 30) << "seed " << seed << " case " << n << " lane " << l;
      ASSERT_LT(a[1][l], 1u << 30) << "seed " << seed << " case " << n << " lane " << l;
      const unsigned __int128 r =
          a[0][l] + ((unsigned __int128)a[1][l] << 30) + ((unsigned __int128)a[2][l] << 60);
      ASSERT_LT(r, 2 * Q[l]) << "seed " << seed << " case " << n << " lane " << l;
      mpz_from_u128(got, r);
      mpz_mod(got, got, qz);
      ASSERT_EQ(mpz_cmp(got, want), 0) << "seed " << seed << " case " << n << " lane " << l;

      // The final reduction of the input, a < 2q.
      mpz_mul(want, az, rinv);
      mpz_mod(want, want, qz);
      ASSERT_TRUE(o[0][l] < (1u << 30) && o[1][l] < (1u << 30)) << "out, case " << n;
      const unsigned __int128 out =
          o[0][l] + ((unsigned __int128)o[1][l] << 30) + ((unsigned __int128)o[2][l] << 60);
      ASSERT_LT(out, Q[l]) << "out, seed " << seed << " case " << n << " lane " << l;
      mpz_from_u128(got, out);
      ASSERT_EQ(mpz_cmp(got, want), 0) << "out, seed " << seed << " case " << n << " lane " << l;
    }
  }
  for (int n = 0; n < 2000; n++) {
    const unsigned __int128 Q = random_q(rng, AVX2_MONT90_BITS);
    const unsigned int j = (unsigned int)(rng() % (AVX2_LIMIT90 + 1));
    mpz_from_u128(qz, Q);
    mpz_ui_pow_ui(want, 2, 90 + j);
    mpz_mod(want, want, qz);
    mpz_from_u128(got, avx2_mont90_pow2(j, Q));
    ASSERT_EQ(mpz_cmp(got, want), 0) << "j " << j;
  }
  mpz_clears(qz, az, want, got, rinv, NULL);
}

// A native launch whose batch is `count` candidates; thread t of the batch
// holds k_batch + ktab[t] * 4620.
class NativeLaunch : public KernelLaunch {
 protected:
  int launch_count(const kernel_info *kernel, unsigned int exp, uint64_t k_batch, int count) {
    class_launch_args args;
    args.exp = exp;
    args.bit_min = 1;
    args.exp_low_bits = exp_low_bits_for(exp, 1, &args.start_exponent);
    args.threads_per_grid = count;
    args.d_RES = d_RES_;
    return kernel->kernel->launch(&args, stream_[0], d_ktab_, k_batch);
  }
  void put_ktab(const std::vector<unsigned int> &t) {
    cudaMemcpy(d_ktab_, t.data(), t.size() * 4, cudaMemcpyHostToDevice);
  }
  // The batch's rows hold non-factors except `rows`, which hold the factor
  // (offset 0); rows from `count` on hold the factor too, which a kernel
  // that read past the batch would find.
  std::vector<unsigned int> factor_rows(const std::vector<int> &rows, int count) {
    std::vector<unsigned int> t(kThreads);
    for (int i = 0; i < kThreads; i++) t[i] = i < count ? 1000 + (unsigned int)i : 0;
    for (int row : rows) t[row] = 0;
    return t;
  }
};

// Factors at the first and last lane of a group, two in one group, at the
// edges of a block, and in a batch that ends inside a group: each row of a
// factor gets it, with the found list naming exactly those rows, and no
// row at or after the batch's end is written.
TEST_F(NativeLaunch, FactorsInEveryLanePositionAndABatchEndingInsideAGroup) {
  const known_factor f = {60000991, 37, 1353};  // 162362681647, below 2^38
  const struct {
    int count;
    std::vector<int> rows;
  } cases[] = {
      {kThreads, {8, 15, 16, 19, 63, 64, 127, 255, 256, 511}},
      {261, {0, 7, 260}},  // the last group holds 5 of the batch's candidates (of 8 or 64)
      {3, {2}},            // less than one group
      {kThreads, {}},
  };
  std::vector<unsigned int> marked(kThreads * RES_ROW_WORDS);
  for (size_t i = 0; i < marked.size(); i++) marked[i] = (i % RES_ROW_WORDS == 0) ? 0 : 0x5A5A5A5Au;
  unsigned int w[3];
  slot_words(KERNEL_CPU64_MONT64, f.exp, f.k, w);
  for (const kernel_info *kernel : native_kernels()) {
    if (!runs_here(kernel)) continue;
    for (const auto &c : cases) {
      put_ktab(factor_rows(c.rows, c.count));
      for (int t = 0; t < THREADS_PER_BLOCK; t++) marked[t * RES_ROW_WORDS + RES_SPARE_WORD] = 0;
      cudaMemcpy(d_RES_, marked.data(), marked.size() * 4, cudaMemcpyHostToDevice);
      ASSERT_EQ(launch_count(kernel, f.exp, f.k, c.count), 0) << kernel->name;
      std::vector<unsigned int> r = result();
      std::vector<unsigned int> listed;
      for (unsigned int e = 0; e < r[RES_FOUND_COUNT_INDEX] && e < RES_LIST_MAX; e++)
        listed.push_back(r[RES_FOUND_ENTRY_INDEX(e)]);
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, std::vector<unsigned int>(c.rows.begin(), c.rows.end()))
          << kernel->name << " count " << c.count;
      for (int t = 0; t < kThreads; t++) {
        const unsigned int *line = &r[t * RES_ROW_WORDS];
        const bool factor = std::find(c.rows.begin(), c.rows.end(), t) != c.rows.end();
        if (factor) {
          EXPECT_TRUE(line[0] == 1 && line[1] == w[0] && line[2] == w[1] && line[3] == w[2])
              << kernel->name << " count " << c.count << " row " << t;
        } else {
          EXPECT_EQ(line[0], 0u) << kernel->name << " count " << c.count << " row " << t;
        }
        for (int s = 1 + 3 * (factor ? 1 : 0); s < RES_SPARE_WORD; s++) {
          ASSERT_EQ(line[s], 0x5A5A5A5Au) << kernel->name << " count " << c.count << " row " << t;
        }
      }
    }
  }
}

// The lanes of a group whose residue differs from GMP's: what a fault
// confined to one lane must show as that lane alone.
std::vector<int> lanes_unlike_gmp(const kernel_info *kernel, unsigned int exp,
                                  const std::vector<uint64_t> &k) {
  const int n = kernel->group_size;
  std::vector<unsigned int> res(3 * n), qw(3 * n);
  kernel->group(exp, k.data(), (unsigned int(*)[3])res.data(), (unsigned int(*)[3])qw.data());
  mpz_t q, r, got;
  mpz_inits(q, r, got, NULL);
  std::vector<int> wrong;
  for (int l = 0; l < n; l++) {
    mpz_from_u128(q, (unsigned __int128)k[l] * (2 * (uint64_t)exp) + 1);
    mpz_set_ui(r, 2);
    mpz_powm_ui(r, r, exp, q);
    mpz_from_limbs(got, &res[3 * l], 3, 32);
    if (mpz_cmp(got, r) != 0) wrong.push_back(l);
  }
  mpz_clears(q, r, got, NULL);
  return wrong;
}

// A fault in one lane of the IFMA kernel (the test hook corrupts that
// lane's start value in every group) is caught: the check against GMP
// finds that lane wrong and no other, and a known factor tested in that
// lane, as the self-test tests it, is not reported, while it is once the
// hook is off again.
TEST_F(NativeLaunch, AFaultInOneIfmaLaneIsCaught) {
  const kernel_info *kernel = kernel_by_number(KERNEL_IFMA52_MONT104);
  if (!runs_here(kernel)) GTEST_SKIP() << not_run_here(kernel);
  const int lane = 37;
  const unsigned long seed = test_seed() + 109;
  std::mt19937_64 rng(seed);
  const int n = kernel->group_size;
  std::vector<uint64_t> k(n);
  ifma52_fault_lane = lane;
  for (int g = 0; g < 20; g++) {
    const unsigned int exp = 66362159;
    for (int l = 0; l < n; l++) k[l] = k_of_size(rng, exp, 60 + (int)(rng() % 31));
    EXPECT_EQ(lanes_unlike_gmp(kernel, exp, k), std::vector<int>{lane})
        << "seed " << seed << " group " << g;
  }

  fill_ktab();
  const known_factor f = {50804297, 67, 1777608657747ULL};
  for (int fault : {lane, -1}) {
    ifma52_fault_lane = fault;
    ASSERT_EQ(cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
    ASSERT_EQ(launch(KERNEL_IFMA52_MONT104, f.exp, f.bit_min, f.k - (uint64_t)lane * CLASS_COUNT),
              0);
    std::vector<unsigned int> got_rows = result();
    EXPECT_EQ(got_rows[RES_FOUND_COUNT_INDEX], fault < 0 ? 1u : 0u) << "fault " << fault;
    EXPECT_EQ(got_rows[lane * RES_ROW_WORDS], fault < 0 ? 1u : 0u) << "fault " << fault;
  }
  ifma52_fault_lane = -1;
}

// A fault in one lane of the AVX2 kernel (avx2_fault_lane corrupts its
// start value) must show: the check against GMP names exactly that lane of
// a group, and a known factor in that lane of a launch's groups is lost
// while the same factor in the lane beside it is found.
struct avx2_fault_guard {
  explicit avx2_fault_guard(int lane) { avx2_fault_lane = lane; }
  ~avx2_fault_guard() { avx2_fault_lane = -1; }
};

TEST_F(NativeLaunch, Avx2FaultInOneLaneIsCaught) {
  const kernel_info *kernel = kernel_by_number(KERNEL_AVX2_MONT90);
  ASSERT_NE(kernel, nullptr);
  if (!runs_here(kernel)) GTEST_SKIP() << not_run_here(kernel);
  const int n = kernel->group_size;
  std::mt19937_64 rng(test_seed() + 113);
  const unsigned int exp = 66362159;
  for (int lane : {0, 5, n - 1}) {
    std::vector<uint64_t> k(n);
    for (int l = 0; l < n; l++) k[l] = k_of_size(rng, exp, 40 + (int)(rng() % 46));
    avx2_fault_guard fault(lane);
    EXPECT_EQ(lanes_unlike_gmp(kernel, exp, k), std::vector<int>{lane}) << "lane " << lane;
  }

  const known_factor f = {60000991, 37, 1353};  // 162362681647
  const int lane = 5;
  put_ktab(factor_rows({lane, lane + 1, n + lane}, kThreads));
  ASSERT_EQ(cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
  {
    avx2_fault_guard fault(lane);
    ASSERT_EQ(launch_count(kernel, f.exp, f.k, kThreads), 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the workers read the fault lane
  }
  std::vector<unsigned int> found = result();
  EXPECT_EQ(found[lane * RES_ROW_WORDS], 0u);
  EXPECT_EQ(found[(n + lane) * RES_ROW_WORDS], 0u);
  EXPECT_EQ(found[(lane + 1) * RES_ROW_WORDS], 1u);
  EXPECT_EQ(found[RES_FOUND_COUNT_INDEX], 1u);
}

// A native launch is a launch of the runtime: an injected launch failure is
// its result, and the batch is not run.
TEST_F(NativeLaunch, InjectedLaunchFailureIsTheLaunchsResult) {
  fill_ktab();
  ASSERT_EQ(cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
  setenv("TOVRIK_STANDIN_FAIL", "launch:1", 1);
  standin_reset();
  const int failed = launch_count(kernel_by_number(KERNEL_CPU64_MONT64), 60000991, 1353, kThreads);
  unsetenv("TOVRIK_STANDIN_FAIL");
  standin_reset();
  EXPECT_EQ(failed, (int)cudaErrorLaunchFailure);
  EXPECT_EQ(result(), std::vector<unsigned int>(kThreads * RES_ROW_WORDS, 0));
  EXPECT_EQ(launch_count(kernel_by_number(KERNEL_CPU64_MONT64), 60000991, 1353, kThreads), 0);
  EXPECT_EQ(result()[0], 1u);
}

#endif  // the native kernels

// The end of a class: the rows the found list names are read back,
// reported and cleared; the report is the one a walk of the whole array
// gives, line for line, and the array is all zero again afterwards.
class ClassEnd : public KernelLaunch {
 protected:
  static constexpr unsigned int kExp = 50804297;
  void SetUp() override {
    KernelLaunch::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(cudaMemset(d_RES_, 0, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
    // Host memory as a class leaves it: only what is read back may show.
    t_RES_.assign(kThreads * RES_ROW_WORDS, 0xDEADBEEFu);
    range_state_init(&range_);
    run_.pipeline.threads_per_grid = kThreads;
    run_.pipeline.d_results[0] = d_RES_;
    run_.pipeline.h_results = t_RES_.data();
  }
  static std::vector<unsigned int> first_factors(const range_state &range) {
    return std::vector<unsigned int>(range.first_factors, range.first_factors + RES_ROW_WORDS);
  }
  struct Report {
    std::string out;
    int factors = -1;
    std::vector<unsigned int> h_RES;
  };
  // The report of a walk of the whole array, as every class ended before.
  Report walk_whole_array(int limb24) {
    std::vector<unsigned int> all = result();
    range_state range = range_;
    memset(range.first_factors, 0, sizeof range.first_factors);
    const report_sink sink = run_.sink();
    Report r;
    r.out = capture_stdout(
        [&] { r.factors = report_factors(&sink, &range, all.data(), kThreads, kExp, limb24); });
    r.h_RES = first_factors(range);
    return r;
  }
  // The class's end as the class runner makes it.
  Report class_end(int limb24, int *found, std::vector<unsigned int> *listed) {
    unsigned int rows[RES_LIST_MAX];
    cudaDeviceSynchronize();
    *found = read_found_rows(&run_.pipeline, rows);
    listed->assign(rows, rows + (*found > 0 ? *found : 0));
    const report_sink sink = run_.sink();
    const unsigned int *host = run_.pipeline.h_results;
    Report r;
    r.out = capture_stdout([&] {
      r.factors = *found == FOUND_ROWS_ALL
                      ? report_factors(&sink, &range_, host, kThreads, kExp, limb24)
                      : report_factor_rows(&sink, &range_, host, kExp, limb24, rows, *found);
    });
    r.h_RES = first_factors(range_);
    return r;
  }
  void expect_same_report_and_a_clean_array(int limb24, int want_found,
                                            const std::vector<unsigned int> &want_rows,
                                            const char *name) {
    Report expected = walk_whole_array(limb24);
    int found = 0;
    std::vector<unsigned int> listed;
    Report got = class_end(limb24, &found, &listed);
    EXPECT_EQ(found, want_found) << name;
    if (want_found != FOUND_ROWS_ALL) {
      EXPECT_EQ(listed, want_rows) << name;
    }
    EXPECT_EQ(got.out, expected.out) << name;
    EXPECT_EQ(got.factors, expected.factors) << name;
    EXPECT_EQ(got.h_RES, expected.h_RES) << name;
    EXPECT_EQ(result(), std::vector<unsigned int>(kThreads * RES_ROW_WORDS, 0)) << name;
    // The next class starts clean: nothing of this one is found again.
    memset(range_.first_factors, 0, sizeof range_.first_factors);
    Report next = class_end(limb24, &found, &listed);
    EXPECT_EQ(found, 0) << name;
    EXPECT_EQ(next.out, "") << name;
  }
  // The full self-test shows the factor lines and records nothing.
  test_run run_{RUN_SELFTEST_FULL};
  range_state range_;
  std::vector<unsigned int> t_RES_;
};

struct EndLaunch {
  int row;
  int factor;  // 0: k = 1777608657747 of M50804297, 1: k = 2822192209735 of M49635893
  int stream;
};

struct ClassEndCase {
  const char *name;
  int kernel;
  std::vector<EndLaunch> launches;
  bool every_row;  // every thread of the batch tests the factor's k
  int found;
  std::vector<unsigned int> rows;
};

void PrintTo(const ClassEndCase &c, std::ostream *os) { *os << c.name; }

std::vector<EndLaunch> same_row(int row, int launches) {
  std::vector<EndLaunch> l;
  for (int i = 0; i < launches; i++) l.push_back({row, i % 2, i % 2});
  return l;
}

class ClassEndLaunches : public ClassEnd, public testing::WithParamInterface<ClassEndCase> {};

TEST_P(ClassEndLaunches, ReadsBackExactlyWhatTheWholeArrayHolds) {
  const ClassEndCase &c = GetParam();
  const known_factor factors[2] = {{50804297, 67, 1777608657747ULL},
                                   {49635893, 67, 2822192209735ULL}};
  if (c.every_row) {
    std::vector<unsigned int> zeros(kThreads, 0);
    cudaMemcpy(d_ktab_, zeros.data(), kThreads * 4, cudaMemcpyHostToDevice);
  } else {
    fill_ktab();
  }
  for (const EndLaunch &l : c.launches) {
    const known_factor &f = factors[l.factor];
    uint64_t k_batch = c.every_row ? f.k : f.k - (uint64_t)l.row * CLASS_COUNT;
    ASSERT_EQ(launch(c.kernel, f.exp, f.bit_min, k_batch, l.stream), 0);
  }
  expect_same_report_and_a_clean_array(kernel_by_number(c.kernel)->limb_bits == 24, c.found, c.rows,
                                       c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassEndLaunches,
    testing::Values(
        ClassEndCase{"none", KERNEL_BARRETT79_MUL32, {}, false, 0, {}},
        ClassEndCase{
            "rows_5_and_3", KERNEL_BARRETT79_MUL32, {{5, 0, 0}, {3, 1, 1}}, false, 2, {3, 5}},
        // Row 0 holds the found count in its spare word.
        ClassEndCase{"row_0", KERNEL_75BIT_MUL32, {{0, 0, 0}}, false, 1, {0}},
        ClassEndCase{"rows_0_and_1", KERNEL_75BIT_MUL32, {{1, 1, 0}, {0, 0, 1}}, false, 2, {0, 1}},
        // Rows beyond those that hold the list are read and cleared one by one.
        ClassEndCase{"rows_past_the_list",
                     KERNEL_95BIT_MUL32,
                     {{300, 0, 0}, {1, 1, 1}, {511, 1, 0}, {2, 0, 1}},
                     false,
                     4,
                     {1, 2, 300, 511}},
        ClassEndCase{
            "same_row_from_two_launches", KERNEL_BARRETT92_MUL32, same_row(4, 2), false, 1, {4}},
        ClassEndCase{"ten_in_a_row", KERNEL_BARRETT79_MUL32, same_row(7, 10), false, 1, {7}},
        ClassEndCase{"twelve_in_a_row", KERNEL_BARRETT79_MUL32, same_row(7, 12), false, 1, {7}},
        ClassEndCase{"twelve_in_a_row_and_another_row",
                     KERNEL_BARRETT79_MUL32,
                     [] {
                       std::vector<EndLaunch> l = same_row(200, 12);
                       l.push_back({9, 1, 0});
                       return l;
                     }(),
                     false,
                     2,
                     {9, 200}},
        ClassEndCase{
            "twenty_four_bit_kernel", KERNEL_71BIT_MUL24, {{9, 0, 0}, {6, 1, 1}}, false, 2, {6, 9}},
        // Every row finds a factor: more than the list holds, the whole array
        // is read back.
        ClassEndCase{"every_row", KERNEL_BARRETT79_MUL32, {{0, 0, 0}}, true, FOUND_ROWS_ALL, {}}),
    [](const testing::TestParamInfo<ClassEndCase> &i) { return std::string(i.param.name); });

// The list's bound, with factors recorded as a kernel records them: a full
// list is still read row by row, one row more falls back to the whole array.
TEST_F(ClassEnd, ListBoundAndItsFallback) {
  const struct {
    const char *name;
    int rows;
    bool damaged;  // a list entry names a row beyond the array
  } cases[] = {{"full_list", RES_LIST_MAX, false},
               {"one_row_more", RES_LIST_MAX + 1, false},
               {"three_rows", 3, false},
               {"damaged_entry_in_a_short_list", 3, true}};
  for (const auto &c : cases) {
    std::vector<unsigned int> want;
    // The kernels' record_factor on the host, into an image of the array
    // that then goes to the device: on a GPU the array is not host memory.
    std::vector<unsigned int> image = result();
    // Descending rows, spread over the array, so the read-back must sort.
    for (int i = 0; i < c.rows; i++) {
      unsigned int row = (unsigned int)(kThreads - 1 - i * 2);
      record_factor(image.data(), row, 0, 0, 1000 + row);
      if (i % 3 == 0) record_factor(image.data(), row, 0, 1, 1000 + row);
      want.insert(want.begin(), row);
    }
    ASSERT_EQ(cudaMemcpy(d_RES_, image.data(), image.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    if (c.damaged) {
      unsigned int bad = kThreads + 5;
      cudaMemcpy(d_RES_ + RES_FOUND_ENTRY_INDEX(1), &bad, 4, cudaMemcpyHostToDevice);
    }
    int want_found = c.rows > RES_LIST_MAX || c.damaged ? FOUND_ROWS_ALL : c.rows;
    memset(range_.first_factors, 0, sizeof range_.first_factors);
    expect_same_report_and_a_clean_array(0, want_found, want, c.name);
  }
}

// Whole classes through the class runner, with a kernel that notes each
// launch: the last batch holds only the blocks of threads up to k_max.
struct NotedLaunch {
  uint64_t k;
  int threads;
  bool operator<(const NotedLaunch &o) const { return k < o.k; }
  bool operator==(const NotedLaunch &o) const { return k == o.k && threads == o.threads; }
};
std::vector<NotedLaunch> noted_launches;

int noting_launch(const class_launch_args *args, cudaStream_t stream, unsigned int *d_ktab,
                  uint64_t k) {
  noted_launches.push_back({k, args->threads_per_grid});
  return kernel_by_number(KERNEL_75BIT_MUL32)->kernel->launch(args, stream, d_ktab, k);
}

void PrintTo(const NotedLaunch &l, std::ostream *os) {
  *os << "{" << l.k << ", " << l.threads << "}";
}

class ClassRun : public testing::Test {
 protected:
  static constexpr int kThreads = 1024;
  static constexpr int kSievePrimes = 2000;
  static constexpr unsigned int kExp = 50804297;
  static constexpr uint64_t kFactor = 1777608657747ULL;  // M50804297's factor at 2^67
  static constexpr int kBefore = 6000;                   // positions of its class below it
  static void SetUpTestSuite() { ASSERT_EQ(sieve_setup(), 0); }
  static void TearDownTestSuite() { sieve_release(); }
  void SetUp() override {
    SKIP_WITHOUT_CUDA_DEVICE();
    class_pipeline &m_ = run_.pipeline;
    m_.num_streams = 2;
    m_.cpu_streams = 2;
    m_.threads_per_grid = kThreads;
    run_.depth.primes = kSievePrimes;
    range_state_init(&range_);
    for (int s = 0; s < m_.num_streams; s++) {
      ASSERT_EQ(cudaStreamCreate(&m_.stream[s]), cudaSuccess);
      ASSERT_EQ(cudaMalloc((void **)&m_.d_ktab[s], kThreads * 4), cudaSuccess);
    }
    ktab_.assign(m_.num_streams + m_.cpu_streams, std::vector<unsigned int>(kThreads));
    for (size_t b = 0; b < ktab_.size(); b++) m_.h_ktab[b] = ktab_[b].data();
    ASSERT_EQ(cudaMalloc((void **)&m_.d_results[0], kThreads * RES_ROW_WORDS * 4), cudaSuccess);
    cudaMemset(m_.d_results[0], 0, kThreads * RES_ROW_WORDS * 4);
    t_RES_.assign(kThreads * RES_ROW_WORDS, 0);
    m_.h_results = t_RES_.data();
    noting_ = *kernel_by_number(KERNEL_75BIT_MUL32);
    noting_kernel_ = *noting_.kernel;
    noting_kernel_.launch = noting_launch;
    noting_.kernel = &noting_kernel_;
    // The class positions that survive the sieve, from the factor's class
    // kBefore positions below it.
    k_start_ = kFactor - (uint64_t)kBefore * CLASS_COUNT;
    sieve_start_class(kExp, k_start_, kSievePrimes);
    alive_.assign(8192, 0);
    sieve_fill_batch(8192, alive_.data(), kSievePrimes, UINT32_MAX);
    factor_index_ =
        (int)(std::find(alive_.begin(), alive_.end(), (uint32_t)kBefore) - alive_.begin());
    ASSERT_LT(factor_index_, 8192);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    class_pipeline &m_ = run_.pipeline;
    for (int s = 0; s < m_.num_streams; s++) {
      cudaStreamDestroy(m_.stream[s]);
      cudaFree(m_.d_ktab[s]);
    }
    cudaFree(m_.d_results[0]);
  }
  // Runs the class up to k_max and returns the factors it found.
  int run(uint64_t k_max) { return run_from(k_start_, k_max); }
  int run_from(uint64_t k_start, uint64_t k_max) {
    noted_launches.clear();
    sieve_start_class(kExp, k_start, kSievePrimes);
    memset(range_.first_factors, 0xFF, sizeof range_.first_factors);  // run_class clears it
    const report_sink sink = run_.sink();
    const class_run run = {&run_.pipeline, &run_.depth, &sink, &range_};
    return run_class(&noting_, kExp, 67, k_start, k_max, &run);
  }
  // The k_max that leaves the first `survivors` survivors of the class in
  // range: on the last of them, or just before the next one.
  uint64_t k_max_for(int survivors, bool at_survivor) {
    return at_survivor ? k_start_ + (uint64_t)alive_[survivors - 1] * CLASS_COUNT
                       : k_start_ + (uint64_t)alive_[survivors] * CLASS_COUNT - 1;
  }
  void expect_a_clean_array() {
    std::vector<unsigned int> r(kThreads * RES_ROW_WORDS);
    cudaMemcpy(r.data(), run_.pipeline.d_results[0], r.size() * 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(r, std::vector<unsigned int>(r.size(), 0));
  }
  // The short self-test: its classes are not sieved ahead.
  test_run run_{RUN_SELFTEST_SHORT};
  range_state range_;
  // The class's first factors, as the self-test's verdict reads them.
  const unsigned int *h_RES_ = range_.first_factors;
  std::vector<std::vector<unsigned int>> ktab_;
  std::vector<unsigned int> t_RES_;
  kernel_info noting_;
  class_kernel noting_kernel_;
  uint64_t k_start_ = 0;
  std::vector<uint32_t> alive_;
  int factor_index_ = 0;
};

TEST_F(ClassRun, LastBatchHoldsTheBlocksUpToKMax) {
  const struct {
    int survivors;  // in range
    bool at_survivor;
  } cases[] = {{1, true},     {1, false},    {255, true},  {256, true},  {256, false},
               {257, true},   {1023, false}, {1024, true}, {1025, true}, {1280, false},
               {2348, false}, {3072, true},  {3073, false}};
  for (const auto &c : cases) {
    int factors = run(k_max_for(c.survivors, c.at_survivor));
    std::vector<NotedLaunch> expected;
    uint64_t k = k_start_;
    int left = c.survivors, tested = 0;
    while (left > 0) {
      int threads = left >= kThreads
                        ? kThreads
                        : (left + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK * THREADS_PER_BLOCK;
      expected.push_back({k, threads});
      tested += threads;
      left -= threads;
      k = k_start_ + ((uint64_t)alive_[tested - 1] + 1) * CLASS_COUNT;
    }
    std::sort(noted_launches.begin(), noted_launches.end());
    EXPECT_EQ(noted_launches, expected) << c.survivors << " " << c.at_survivor;
    // The factor is found when a launched block holds it.
    EXPECT_EQ(factors, factor_index_ < tested ? 1 : 0) << c.survivors << " " << c.at_survivor;
    expect_a_clean_array();
  }
}

TEST_F(ClassRun, AFactorPastKMaxInTheLastBlockIsStillReported) {
  // The fixture's factor is not the first of a block of threads, so a range
  // that ends just below it launches the block that holds it.
  ASSERT_NE(factor_index_ % THREADS_PER_BLOCK, 0);
  ASSERT_GT(factor_index_, kThreads);
  EXPECT_EQ(run(kFactor - 1), 1);
  unsigned int w[3];
  slot_words(KERNEL_75BIT_MUL32, kExp, kFactor, w);
  EXPECT_EQ(h_RES_[0], 1u);
  EXPECT_TRUE(h_RES_[1] == w[0] && h_RES_[2] == w[1] && h_RES_[3] == w[2]);
  expect_a_clean_array();
  // A range whose last block ends before it does not test it.
  int before_its_block = factor_index_ / THREADS_PER_BLOCK * THREADS_PER_BLOCK;
  EXPECT_EQ(run(k_max_for(before_its_block, false)), 0);
  EXPECT_EQ(h_RES_[0], 0u);
}

TEST_F(ClassRun, ARangeWithoutSurvivorsLaunchesNothing) {
  // A class that starts above k_max, and one whose positions up to k_max
  // are all struck.
  EXPECT_EQ(run(k_start_ - 1), 0);
  EXPECT_TRUE(noted_launches.empty());
  size_t gap = 0;
  while (alive_[gap + 1] == alive_[gap] + 1) gap++;
  uint64_t struck = k_start_ + ((uint64_t)alive_[gap] + 1) * CLASS_COUNT;
  EXPECT_EQ(run_from(struck, k_max_for((int)gap + 1, false)), 0);
  EXPECT_TRUE(noted_launches.empty());
  expect_a_clean_array();
}

}  // namespace
