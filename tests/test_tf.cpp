// The pieces of a factoring run that need no GPU: kernel choice, class
// filter, self-test window, time lines, progress lines and sieve tuning,
// and the self-test's bookkeeping with a stand-in for tf.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/driver/selftest.h"
#include "host/run/progress.h"
#include "host/run/tf.h"
#include "tests/test_support.h"

TEST(KernelChoice, Rules) {
  const struct {
    int major, lo, hi;
    const char *kernel;
  } cases[] = {
      {2, 64, 65, "barrett79_mul32"}, {1, 66, 70, "71bit_mul24"},
      {2, 66, 70, "barrett79_mul32"}, {2, 60, 70, "75bit_mul32"},
      {1, 60, 73, "75bit_mul32"},     {1, 80, 81, "barrett92_mul32"},
      {2, 80, 81, "barrett92_mul32"}, {2, 80, 82, "95bit_mul32"},
      {2, 60, 80, "95bit_mul32"},     {1, 60, 71, "71bit_mul24"},
      {2, 60, 71, "75bit_mul32"},     {2, 91, 92, "barrett92_mul32"},
      {2, 92, 93, "95bit_mul32"},     {3, 78, 79, "barrett79_mul32"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(kernel_name(choose_kernel(c.major, c.lo, c.hi)), c.kernel)
        << c.major << " " << c.lo << ".." << c.hi;
  }
  EXPECT_STREQ(kernel_name(0), "UNKNOWN kernel");
  EXPECT_STREQ(kernel_name(6), "UNKNOWN kernel");
  EXPECT_STREQ(kernel_name(-1), "UNKNOWN kernel");
}

TEST(ClassFilter, NineHundredSixtyClassesAndTheFirstOne) {
  for (unsigned int exp : {1000003u, 66362159u, 3321928619u, 4294967291u}) {
    int passing = 0, first = -1;
    for (int c = 0; c < CLASS_COUNT; c++) {
      if (class_can_hold_factors(exp, (uint64_t)c)) {
        passing++;
        if (first < 0) first = c;
      }
    }
    EXPECT_EQ(passing, TESTED_CLASS_COUNT) << exp;
    // The first class is the lowest i with 2 i exp + 1 = 1 or 7 mod 8 and
    // prime to 3, 5, 7, 11.
    for (int i = 0;; i++) {
      unsigned __int128 q = (unsigned __int128)2 * (unsigned)i * exp + 1;
      unsigned m8 = (unsigned)(q % 8);
      if ((m8 == 1 || m8 == 7) && q % 3 && q % 5 && q % 7 && q % 11) {
        EXPECT_EQ(first, i) << exp;
        break;
      }
    }
    // The verdict depends only on k mod 4620.
    EXPECT_EQ(class_can_hold_factors(exp, 123456789ull * CLASS_COUNT + (uint64_t)first), true);
  }
}

TEST(KRange, SmallestKMinRoundsToZero) {
  uint64_t k_min = k_for_bit_level(3321929603u, 32), k_max = k_for_bit_level(3321929603u, 33);
  EXPECT_EQ(k_min, 1u);
  EXPECT_EQ(k_max, 1u);
  EXPECT_EQ(k_min - k_min % CLASS_COUNT, 0u);
  EXPECT_TRUE(class_can_hold_factors(3321929603u, 1));
}

TEST(SelftestWindow, ThreeStepsAroundTheKnownK) {
  // Mode 1: steps of 2e10; the range of 50804297 at 67..68 is far wider.
  uint64_t lo = k_for_bit_level(50804297, 67), hi = k_for_bit_level(50804297, 68);
  uint64_t k = 1777608657747ULL;
  selftest_window(MODE_SELFTEST_SHORT, k, &lo, &hi);
  uint64_t w = k - k % 20000000000ULL - 20000000000ULL;
  EXPECT_EQ(lo, w > 1452376681736ULL ? w : 1452376681736ULL);
  EXPECT_EQ(hi, w + 60000000000ULL);
  EXPECT_LE(lo, k);
  EXPECT_GE(hi, k);
  // Mode 2 with steps of 1e11.
  lo = k_for_bit_level(50804297, 67);
  hi = k_for_bit_level(50804297, 68);
  selftest_window(MODE_SELFTEST_FULL, k, &lo, &hi);
  EXPECT_LE(hi - lo, 300000000000ULL);
  EXPECT_LE(lo, k);
  EXPECT_GE(hi, k);
  // A narrow range is left alone.
  lo = 1000;
  hi = 2000;
  selftest_window(MODE_SELFTEST_SHORT, 1500, &lo, &hi);
  EXPECT_EQ(lo, 1000u);
  EXPECT_EQ(hi, 2000u);
}

TEST(TimeLines, PartsChosenByTheEstimate) {
  const struct {
    uint64_t t, e;
    const char *text;
  } cases[] = {
      {7042, 7042, " 7.042s\n"},
      {61000, 61000, " 1m  1.000s\n"},
      {7042, 61000, " 0m  7.042s\n"},
      {3600001, 3600001, " 1h  0m  0.001s\n"},
      {90061001, 90061001, "1d  1h  1m  1.001s\n"},
      {1000, 90000000, "0d  0h  0m  1.000s\n"},
  };
  for (const auto &c : cases) {
    char out[64];
    format_duration(out, sizeof out, c.t, c.e);
    EXPECT_STREQ(out, c.text) << c.t << " " << c.e;
  }
}

namespace {

mystuff_t progress_stuff(int mode, int printmode, int threads, int sieve_primes, int done) {
  mystuff_t m;
  memset(&m, 0, sizeof m);
  m.mode = mode;
  m.printmode = printmode;
  m.threads_per_grid = threads;
  m.sieve_primes = sieve_primes;
  m.classes_done = done;
  m.sieve_primes_upper_limit = 200000;
  return m;
}

std::string progress(const mystuff_t &m, uint64_t cls, int batches, uint64_t us, uint64_t wait_sum,
                     uint32_t wait_count) {
  class_progress p = {cls, batches, us, wait_sum, wait_count};
  char out[200];
  format_progress_line(out, sizeof out, &m, &p);
  return out;
}

}  // namespace

TEST(ProgressLine, TheExampleLine) {
  mystuff_t m = progress_stuff(MODE_NORMAL, 0, 491520, 25000, 1);
  std::string line = progress(m, 3387, 82, 12345000, 512 * 10, 10);
  EXPECT_EQ(line,
            "3387/4620 |     40.30M | 12.345s |   3.26M/s |       25000 |  3h17m |     512us\n");
  EXPECT_EQ(line.size(), 80u);  // 79 characters and the line end
  EXPECT_EQ(std::string(PROGRESS_HEADER).size(), 80u);
}

TEST(ProgressLine, FieldRules) {
  // Candidates: the M/G boundary.
  mystuff_t m = progress_stuff(MODE_NORMAL, 0, 256, 25000, 1);
  EXPECT_NE(progress(m, 1, 3906211, 1000000, 0, 0).find(" |    999.99M |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 3906246, 1000000, 0, 0).find(" |   1000.00M |"), std::string::npos);
  m.threads_per_grid = 1000000;
  EXPECT_NE(progress(m, 1, 1000, 1000000, 0, 0).find(" |      1.00G |"), std::string::npos);
  // Time formats by size.
  m = progress_stuff(MODE_NORMAL, 0, 256, 25000, 1);
  EXPECT_NE(progress(m, 1, 1, 99999000, 0, 0).find(" | 99.999s |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 1, 100000000, 0, 0).find(" | 100.00s |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 1, 1000000000, 0, 0).find(" | 1000.0s |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 1, 10000000000ULL, 0, 0).find(" |  10000s |"), std::string::npos);
  // Less than 1 ms counts as 1 ms; 250 ms or less has no ETA.
  std::string fast = progress(m, 1, 4, 400, 0, 0);
  EXPECT_NE(fast.find(" |  0.001s |   1.02M/s |"), std::string::npos) << fast;
  EXPECT_NE(fast.find(" |   n.a. |      n.a.\n"), std::string::npos);
  EXPECT_NE(progress(m, 1, 4, 250999, 0, 0).find(" |   n.a. |"), std::string::npos);
  // ETA forms.
  m.classes_done = 960;
  EXPECT_NE(progress(m, 1, 4, 300000, 0, 0).find(" |  0m00s |"), std::string::npos);
  m.classes_done = 959;  // one class left: the ETA is this class's time
  EXPECT_NE(progress(m, 1, 4, 3599000000ULL, 0, 0).find(" | 59m59s |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 4, 3600000000ULL, 0, 0).find(" |  1h00m |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 4, 86399000000ULL, 0, 0).find(" | 23h59m |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 4, 90000000000ULL, 0, 0).find(" |  1d01h |"), std::string::npos);
  m.classes_done = 0;
  EXPECT_NE(progress(m, 1, 4, 251000, 0, 0).find(" |  4m01s |"), std::string::npos);
  // The full self-test shows no ETA.
  m = progress_stuff(MODE_SELFTEST_FULL, 0, 256, 25000, 1);
  EXPECT_NE(progress(m, 1, 4, 3600000, 100, 1).find(" |   n.a. |     100us\n"), std::string::npos);
}

TEST(ProgressLine, LineEnds) {
  mystuff_t m = progress_stuff(MODE_NORMAL, 1, 256, 25000, 1);
  std::string l = progress(m, 1, 1, 1000, 0, 0);
  EXPECT_EQ(l.back(), '\r');
  m.mode = MODE_SELFTEST_FULL;
  l = progress(m, 1, 1, 1000, 0, 0);
  EXPECT_EQ(l.back(), '.');  // nothing after " n.a."
  m.printmode = 0;
  l = progress(m, 1, 1, 1000, 0, 0);
  EXPECT_EQ(l.back(), '\n');
}

TEST(SievePrimesAdjustment, Steps) {
  EXPECT_EQ(adjusted_sieve_primes(25000, 200000, 751), 28125);
  EXPECT_EQ(adjusted_sieve_primes(28125, 200000, 751), 31640);
  EXPECT_EQ(adjusted_sieve_primes(31640, 200000, 751), 35595);
  EXPECT_EQ(adjusted_sieve_primes(35595, 200000, 751), 40044);
  EXPECT_EQ(adjusted_sieve_primes(25000, 200000, 199), 21875);
  EXPECT_EQ(adjusted_sieve_primes(21875, 200000, 199), 19140);
  EXPECT_EQ(adjusted_sieve_primes(19140, 200000, 199), 16747);
  EXPECT_EQ(adjusted_sieve_primes(16747, 200000, 199), 14653);
  EXPECT_EQ(adjusted_sieve_primes(25000, 200000, 200), 25000);
  EXPECT_EQ(adjusted_sieve_primes(25000, 200000, 750), 25000);
  EXPECT_EQ(adjusted_sieve_primes(200000, 200000, 100000), 200000);
  EXPECT_EQ(adjusted_sieve_primes(190000, 200000, 100000), 200000);
  EXPECT_EQ(adjusted_sieve_primes(250, 200000, 0), 250);
  EXPECT_EQ(adjusted_sieve_primes(260, 200000, 0), 250);
}

TEST(SievePrimesAdjustment, OnlyWithWaitsAndWhenEnabled) {
  mystuff_t m = progress_stuff(MODE_NORMAL, 0, 256, 25000, 1);
  m.sieve_primes_adjust = 1;
  class_progress none = {1, 3, 1000, 0, 0};
  capture_stdout([&] { report_progress(&m, &none); });
  EXPECT_EQ(m.sieve_primes, 25000);
  class_progress waits = {1, 9, 1000, 8000, 8};
  capture_stdout([&] { report_progress(&m, &waits); });
  EXPECT_EQ(m.sieve_primes, 28125);
  m.sieve_primes_adjust = 0;
  capture_stdout([&] { report_progress(&m, &waits); });
  EXPECT_EQ(m.sieve_primes, 28125);
  m.sieve_primes_adjust = 1;
  m.mode = MODE_SELFTEST_SHORT;
  EXPECT_EQ(capture_stdout([&] { report_progress(&m, &waits); }), "");
  EXPECT_EQ(m.sieve_primes, 28125);
}

// The self-test's bookkeeping with a stand-in for tf.
namespace {

std::vector<std::vector<uint64_t>> selftest_calls;
int fail_call = -1, fail_result = 0;

int fake_tf(unsigned int exp, int bit_min, int bit_max, mystuff_t *, int test_class,
            uint64_t test_k, int kernel) {
  EXPECT_EQ(bit_max, bit_min + 1);
  EXPECT_EQ((uint64_t)test_class, test_k % CLASS_COUNT);
  selftest_calls.push_back({exp, (uint64_t)bit_min, test_k, (uint64_t)kernel});
  return (int)selftest_calls.size() - 1 == fail_call ? fail_result : 0;
}

struct SelftestFake {
  SelftestFake(int call, int result) {
    selftest_calls.clear();
    fail_call = call;
    fail_result = result;
    selftest_tf = fake_tf;
  }
  ~SelftestFake() { selftest_tf = tf; }
};

}  // namespace

TEST(Selftest, KernelsPerBitLevel) {
  const struct {
    int b;
    std::vector<int> kernels;
  } cases[] = {{26, {1, 2, 3}},       {63, {1, 2, 3}},    {64, {1, 2, 3, 4, 5}},
               {70, {1, 2, 3, 4, 5}}, {71, {2, 3, 4, 5}}, {74, {2, 3, 4, 5}},
               {75, {3, 4, 5}},       {78, {3, 4, 5}},    {79, {3, 5}},
               {91, {3, 5}},          {92, {3}}};
  for (const auto &c : cases) {
    int k[KERNEL_COUNT_MAX];
    int n = selftest_kernels(c.b, k);
    EXPECT_EQ(std::vector<int>(k, k + n), c.kernels) << c.b;
  }
}

TEST(Selftest, ShortTestMakesThirtyOneRunsInOrder) {
  SelftestFake fake(-1, 0);
  mystuff_t m;
  memset(&m, 0, sizeof m);
  int r = -1;
  std::string out = capture_stdout([&] { r = run_selftest(&m, SELFTEST_SHORT); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out,
            "Selftest statistics\n"
            "  number of tests           31\n"
            "  successfull tests         31\n"
            "\n"
            "selftest PASSED!\n\n");
  ASSERT_EQ(selftest_calls.size(), 31u);
  EXPECT_EQ(selftest_calls[0], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 1}));
  EXPECT_EQ(selftest_calls[4], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 5}));
  EXPECT_EQ(selftest_calls[28], (std::vector<uint64_t>{3321928703u, 90, 216815004777177520ULL, 5}));
  EXPECT_EQ(selftest_calls[29],
            (std::vector<uint64_t>{3321931973u, 92, 1239904465059470560ULL, 3}));
  EXPECT_EQ(selftest_calls[30],
            (std::vector<uint64_t>{3321928619u, 94, 5842180456452690237ULL, 3}));
}

TEST(Selftest, FullTestRunsEveryRowWithItsKernels) {
  SelftestFake fake(-1, 0);
  mystuff_t m;
  memset(&m, 0, sizeof m);
  std::string out = capture_stdout([&] { run_selftest(&m, SELFTEST_FULL); });
  EXPECT_EQ(known_factor_count, 1347);
  EXPECT_EQ(selftest_calls.size(), 4050u);
  EXPECT_NE(out.find("  number of tests           4050\n  successfull tests         4050\n"),
            std::string::npos);
}

TEST(Selftest, FailuresAreCountedByKindAndAllRunsAreMade) {
  const struct {
    int result;
    const char *line;
  } kinds[] = {{1, "  no factor found           1\n"},
               {2, "  wrong factor reported     1\n"},
               {7, "  unknown return value      1\n"}};
  for (const auto &k : kinds) {
    SelftestFake fake(3, k.result);
    mystuff_t m;
    memset(&m, 0, sizeof m);
    int r = -1;
    std::string out = capture_stdout([&] { r = run_selftest(&m, SELFTEST_SHORT); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(selftest_calls.size(), 31u);
    EXPECT_EQ(out, std::string("Selftest statistics\n  number of tests           31\n"
                               "  successfull tests         30\n") +
                       k.line + "\nselftest FAILED!\n\n");
  }
}

TEST(Selftest, FatalErrorEndsAtOnceWithoutStatistics) {
  SelftestFake fake(2, TF_FATAL);
  mystuff_t m;
  memset(&m, 0, sizeof m);
  int r = -1;
  std::string out = capture_stdout([&] { r = run_selftest(&m, SELFTEST_SHORT); });
  EXPECT_EQ(r, TF_FATAL);
  EXPECT_EQ(out, "");
  EXPECT_EQ(selftest_calls.size(), 3u);
}
