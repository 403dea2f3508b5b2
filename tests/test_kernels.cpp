// The kernels' arithmetic against GMP, and real launches on the stand-in.
// Random cases print their seed on failure; TOVRIK_TEST_SEED replays them
// and TOVRIK_KERNEL_CASES sets how many there are per kernel.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "gpu/arith72.h"
#include "gpu/arith96.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_table.h"
#include "gpu/montgomery96.h"
#include "host/driver/known_factors.h"
#include "params.h"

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
    reduce192<REDUCE_FLOAT>(&m, xw, r);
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

// Real launches on the runtime stand-in.
class KernelLaunch : public testing::Test {
 protected:
  static const int kThreads = 512;
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreate(&stream_[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream_[1]), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d_ktab_, kThreads * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d_RES_, kThreads * RES_ROW_WORDS * 4), cudaSuccess);
  }
  void TearDown() override {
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

std::vector<int> kernels_for_level(int b) {
  std::vector<int> k;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_serves(&kernel_table[i], b, b + 1)) k.push_back(kernel_table[i].number);
  }
  return k;
}

std::vector<int> every_kernel() {
  std::vector<int> k;
  for (int i = 0; i < kernel_count; i++) k.push_back(kernel_table[i].number);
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
      ASSERT_EQ(line[31], 0u);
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

}  // namespace
