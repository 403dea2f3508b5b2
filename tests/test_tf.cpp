// The pieces of a factoring run that need no GPU: kernel choice, class
// filter, self-test window, time lines, progress lines and sieve tuning,
// and the self-test's bookkeeping with a stand-in for tf.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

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
    EXPECT_STREQ(kernel_name(choose_kernel(KERNEL_FAMILY_GPU, c.major, c.lo, c.hi)), c.kernel)
        << c.major << " " << c.lo << ".." << c.hi;
#ifndef TOVRIK_CPU_BUILD
    // The CUDA build has no native kernels; asked for them, it chooses as
    // for the GPU kernels.
    EXPECT_STREQ(kernel_name(choose_kernel(KERNEL_FAMILY_CPU, c.major, c.lo, c.hi)), c.kernel)
        << c.major << " " << c.lo << ".." << c.hi;
#endif
  }
  EXPECT_STREQ(kernel_name(0), "UNKNOWN kernel");
  EXPECT_STREQ(kernel_name(kernel_count + 1), "UNKNOWN kernel");
  EXPECT_STREQ(kernel_name(-1), "UNKNOWN kernel");
}

// The table of a build holds the rows of the builds that have them: the
// five GPU kernels in every build, the native ones in the CPU build alone;
// a number of another build's kernel is unknown here.
TEST(KernelTable, HoldsTheRowsOfThisBuild) {
  int gpu = 0, native = 0;
  for (int i = 0; i < kernel_count; i++) {
    const kernel_info &k = kernel_table[i];
    EXPECT_NE(k.builds & BUILD_THIS, 0) << k.name;
    EXPECT_NE(k.kernel, nullptr) << k.name;
    if (k.family == KERNEL_FAMILY_GPU) {
      EXPECT_EQ(k.builds, BUILD_CPU | BUILD_CUDA | BUILD_OPENCL) << k.name;
      gpu++;
    } else {
      EXPECT_EQ(k.builds, BUILD_CPU) << k.name;
      native++;
    }
  }
  EXPECT_EQ(gpu, 5);
  for (int number = KERNEL_71BIT_MUL24; number <= KERNEL_BARRETT92_MUL32; number++) {
    EXPECT_NE(kernel_by_number(number), nullptr) << number;
  }
  if (BUILD_THIS == BUILD_CPU) {
    EXPECT_GT(native, 0);
    EXPECT_NE(kernel_by_number(KERNEL_CPU64_MONT64), nullptr);
  } else {
    EXPECT_EQ(native, 0);
    EXPECT_EQ(kernel_by_number(KERNEL_CPU64_MONT64), nullptr);
    EXPECT_STREQ(kernel_name(KERNEL_CPU64_MONT64), "UNKNOWN kernel");
  }
}

#ifdef TOVRIK_CPU_BUILD
// The native kernels are chosen by the range alone, on every device. With
// AVX-512 IFMA its kernel takes every range to 2^95; without it (hidden, or
// on a processor without it), one limb while the range stays below 2^64,
// the narrow two-limb kernel below 2^80, the wide one above. A range past
// the widest gets the wide one either way: the last place of the order.
TEST(KernelChoice, NativeKernelsByRange) {
  // On the baseline, with AVX2 (avx2_mont90 for the ranges it serves from
  // 2^63 on, cpu64_mont64 below) and with AVX-512 IFMA too.
  const struct {
    int lo, hi;
    const char *kernel, *with_avx2, *with_ifma;
  } cases[] = {
      {1, 2, "cpu64_mont64", "cpu64_mont64", "ifma52_mont104"},
      {26, 27, "cpu64_mont64", "cpu64_mont64", "ifma52_mont104"},
      {60, 63, "cpu64_mont64", "cpu64_mont64", "ifma52_mont104"},
      {63, 64, "cpu64_mont80", "avx2_mont90", "ifma52_mont104"},
      {62, 64, "cpu64_mont80", "avx2_mont90", "ifma52_mont104"},
      {64, 65, "cpu64_mont80", "avx2_mont90", "ifma52_mont104"},
      {60, 79, "cpu64_mont80", "avx2_mont90", "ifma52_mont104"},
      {78, 79, "cpu64_mont80", "avx2_mont90", "ifma52_mont104"},
      {79, 80, "cpu64_mont96", "avx2_mont90", "ifma52_mont104"},
      {78, 80, "cpu64_mont96", "avx2_mont90", "ifma52_mont104"},
      {85, 86, "cpu64_mont96", "avx2_mont90", "ifma52_mont104"},
      {1, 86, "cpu64_mont96", "avx2_mont90", "ifma52_mont104"},
      {86, 87, "cpu64_mont96", "cpu64_mont96", "ifma52_mont104"},
      {64, 92, "cpu64_mont96", "cpu64_mont96", "ifma52_mont104"},
      {94, 95, "cpu64_mont96", "cpu64_mont96", "ifma52_mont104"},
      {1, 95, "cpu64_mont96", "cpu64_mont96", "ifma52_mont104"},
      {95, 96, "cpu64_mont96", "cpu64_mont96", "cpu64_mont96"},
  };
  const cpu_feature_mask avx2_only = CPU_FEATURE_AVX2 | CPU_FEATURE_BMI2 | CPU_FEATURE_ADX;
  for (cpu_feature_mask keep :
       {(cpu_feature_mask)CPU_FEATURES_BASELINE, avx2_only, (cpu_feature_mask)CPU_FEATURES_ALL}) {
    cpu_features_keep(keep);
    const bool ifma = kernel_runnable(kernel_by_number(KERNEL_IFMA52_MONT104));
    const bool avx2 = kernel_runnable(kernel_by_number(KERNEL_AVX2_MONT90));
    for (int major : {1, 2, 3}) {
      for (const auto &c : cases) {
        const char *want = ifma ? c.with_ifma : avx2 ? c.with_avx2 : c.kernel;
        EXPECT_STREQ(kernel_name(choose_kernel(KERNEL_FAMILY_CPU, major, c.lo, c.hi)), want)
            << keep << " " << major << " " << c.lo << ".." << c.hi;
        // The same from the rows for these features alone, whatever this
        // processor has.
        const cpu_feature_mask features =
            keep == CPU_FEATURES_BASELINE ? (cpu_feature_mask)CPU_FEATURES_BASELINE : avx2_only;
        EXPECT_STREQ(kernel_name(choose_kernel_in(kernel_table, kernel_count, features,
                                                  KERNEL_FAMILY_CPU, major, c.lo, c.hi)),
                     keep == CPU_FEATURES_BASELINE ? c.kernel : c.with_avx2)
            << features << " " << major << " " << c.lo << ".." << c.hi;
      }
    }
  }
  cpu_features_keep(CPU_FEATURES_ALL);
}

// Neither family's choice ever leaves the family, for any range.
TEST(KernelChoice, StaysInItsFamily) {
  for (int family : {KERNEL_FAMILY_GPU, KERNEL_FAMILY_CPU}) {
    for (int major : {1, 2, 3}) {
      for (int lo = 1; lo <= 95; lo++) {
        for (int hi = lo + 1; hi <= 96; hi++) {
          EXPECT_EQ(kernel_by_number(choose_kernel(family, major, lo, hi))->family, family)
              << family << " " << major << " " << lo << ".." << hi;
        }
      }
    }
  }
}
#endif

namespace {

// A row of a made-up table for the choice: only the fields it reads.
kernel_info choice_row(int number, const char *name, int lowest, int highest, int order, int family,
                       cpu_feature_mask needs) {
  return kernel_info{number, name,   name,    32, lowest,  highest, 0,     0,
                     order,  family, nullptr, 1,  nullptr, nullptr, needs, BUILD_THIS};
}

const char *chosen_name(const std::vector<kernel_info> &table, int number) {
  for (const kernel_info &k : table) {
    if (k.number == number) return k.name;
  }
  return "no row";
}

}  // namespace

// Kernels whose needs the processor lacks are passed over, in the rules'
// order and in the fallback past the widest kernel, down to the baseline
// kernel; a family of which the processor runs nothing falls back to the
// GPU kernels.
TEST(KernelChoice, PassesOverKernelsTheProcessorCannotRun) {
  const cpu_feature_mask IFMA = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA;
  const cpu_feature_mask AVX2_BMI2 = CPU_FEATURE_AVX2 | CPU_FEATURE_BMI2;
  const std::vector<kernel_info> table = {
      choice_row(1, "gpu", 1, 95, 1, KERNEL_FAMILY_GPU, CPU_FEATURES_BASELINE),
      choice_row(2, "ifma", 1, 95, 1, KERNEL_FAMILY_CPU, IFMA),
      choice_row(3, "avx2", 1, 79, 2, KERNEL_FAMILY_CPU, AVX2_BMI2),
      choice_row(4, "baseline", 1, 95, 3, KERNEL_FAMILY_CPU, CPU_FEATURES_BASELINE),
      // The last place, which only ranges past every kernel get.
      choice_row(5, "last_avx2", 1, 60, 4, KERNEL_FAMILY_CPU, CPU_FEATURE_AVX2),
  };
  const std::vector<kernel_info> only_ifma = {table[0], table[1]};
  const struct {
    const std::vector<kernel_info> *table;
    cpu_feature_mask features;
    int family, lo, hi;
    const char *kernel;
  } cases[] = {
      {&table, CPU_FEATURES_ALL, KERNEL_FAMILY_CPU, 70, 71, "ifma"},
      {&table, IFMA, KERNEL_FAMILY_CPU, 70, 71, "ifma"},
      {&table, CPU_FEATURE_AVX512IFMA | AVX2_BMI2, KERNEL_FAMILY_CPU, 70, 71, "avx2"},
      {&table, AVX2_BMI2, KERNEL_FAMILY_CPU, 70, 71, "avx2"},
      {&table, AVX2_BMI2, KERNEL_FAMILY_CPU, 79, 80, "baseline"},
      {&table, CPU_FEATURE_AVX2, KERNEL_FAMILY_CPU, 70, 71, "baseline"},
      {&table, CPU_FEATURES_BASELINE, KERNEL_FAMILY_CPU, 70, 71, "baseline"},
      {&table, CPU_FEATURES_ALL, KERNEL_FAMILY_CPU, 95, 96, "last_avx2"},
      {&table, CPU_FEATURE_AVX2, KERNEL_FAMILY_CPU, 95, 96, "last_avx2"},
      {&table, IFMA | CPU_FEATURE_BMI2, KERNEL_FAMILY_CPU, 95, 96, "baseline"},
      {&table, CPU_FEATURES_BASELINE, KERNEL_FAMILY_CPU, 95, 96, "baseline"},
      {&table, CPU_FEATURES_BASELINE, KERNEL_FAMILY_GPU, 70, 71, "gpu"},
      {&only_ifma, CPU_FEATURES_ALL, KERNEL_FAMILY_CPU, 70, 71, "ifma"},
      {&only_ifma, CPU_FEATURE_AVX512F, KERNEL_FAMILY_CPU, 70, 71, "gpu"},
      {&only_ifma, CPU_FEATURES_BASELINE, KERNEL_FAMILY_CPU, 95, 96, "gpu"},
  };
  for (const auto &c : cases) {
    const std::vector<kernel_info> &t = *c.table;
    EXPECT_STREQ(chosen_name(t, choose_kernel_in(t.data(), (int)t.size(), c.features, c.family, 2,
                                                 c.lo, c.hi)),
                 c.kernel)
        << cpu_feature_names(c.features).text << " family " << c.family << " " << c.lo << ".."
        << c.hi;
  }
}

// On a processor without any of the features (all hidden), every range of
// either family gets what the table's baseline rows alone choose, and
// choose_kernel is choose_kernel_in on the table with this processor's
// features.
TEST(KernelChoice, WithoutFeaturesTheBaselineRowsChoose) {
  std::vector<kernel_info> baseline;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].needs == CPU_FEATURES_BASELINE) baseline.push_back(kernel_table[i]);
  }
  const cpu_feature_mask usable = cpu_features();
  for (cpu_feature_mask keep :
       {(cpu_feature_mask)CPU_FEATURES_BASELINE, (cpu_feature_mask)CPU_FEATURES_ALL}) {
    cpu_features_keep(keep);
    for (int family : {KERNEL_FAMILY_GPU, KERNEL_FAMILY_CPU}) {
      for (int major : {1, 2, 3}) {
        for (int lo = 1; lo <= 95; lo++) {
          for (int hi = lo + 1; hi <= 96; hi++) {
            const int got = choose_kernel(family, major, lo, hi);
            ASSERT_EQ(got, choose_kernel_in(kernel_table, kernel_count, usable & keep, family,
                                            major, lo, hi))
                << keep << " " << family << " " << major << " " << lo << ".." << hi;
            if (keep != CPU_FEATURES_BASELINE) continue;
            ASSERT_EQ(got, choose_kernel_in(baseline.data(), (int)baseline.size(), CPU_FEATURES_ALL,
                                            family, major, lo, hi))
                << family << " " << major << " " << lo << ".." << hi;
          }
        }
      }
    }
  }
  cpu_features_keep(CPU_FEATURES_ALL);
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

TEST(SelftestWindow, TheKnownKsPositionsOnEitherSideWithinTheRange) {
  const uint64_t reach = (uint64_t)SELFTEST_WINDOW_POSITIONS * CLASS_COUNT;
  const struct {
    const char *name;
    uint64_t lo, hi, k, want_lo, want_hi;
  } cases[] = {
      // The range of 50804297 at 67..68 is far wider than the window.
      {"wide", 1452376681736ULL, 2904753363473ULL, 1777608657747ULL, 1777608657747ULL - reach,
       1777608657747ULL + reach},
      // Near an end of the range the window stops there.
      {"low_end", 1452376681736ULL, 2904753363473ULL, 1452376681736ULL + 7, 1452376681736ULL,
       1452376681736ULL + 7 + reach},
      {"high_end", 1452376681736ULL, 2904753363473ULL, 2904753363473ULL - 4620,
       2904753363473ULL - 4620 - reach, 2904753363473ULL},
      // k = 1 of 60000359 at 26..27: nothing below k = 0.
      {"first_k", 1, 2236, 1, 1, 2236},
      {"small_k", 1, 100000000000ULL, 3, 1, 3 + reach},
      // A narrow range is left alone.
      {"narrow", 1000, 2000, 1500, 1000, 2000},
      // M51612269 at 90..91: the k of 2^91 do not fit 64 bits, k_max is 1.
      {"k_max_beyond_64_bits", 11992691498269338584ULL, 1, 17856408109488433059ULL,
       17856408109488433059ULL - reach, 17856408109488433059ULL + reach},
      // No wrap at the top of 64 bits.
      {"top", 1, UINT64_MAX, UINT64_MAX - 5, UINT64_MAX - 5 - reach, UINT64_MAX},
  };
  for (const auto &c : cases) {
    uint64_t lo = c.lo, hi = c.hi;
    selftest_window(c.k, &lo, &hi);
    EXPECT_EQ(lo, c.want_lo) << c.name;
    EXPECT_EQ(hi, c.want_hi) << c.name;
  }
}

TEST(SelftestWindow, EveryKnownFactorLiesInsideItsRunsFewBlocks) {
  // As tf forms the run: the window, k_min rounded down to a multiple of
  // 4620, the known k's class from there. The class's first k lies below the
  // known one (a device that loses its copies tests only that first k, and
  // must not pass), and the class has at most 2 * 1024 + 1 positions.
  const uint64_t reach = (uint64_t)SELFTEST_WINDOW_POSITIONS * CLASS_COUNT;
  auto check = [&](const known_factor &f, const char *table, int i) {
    const uint64_t level_lo = k_for_bit_level(f.exp, f.bit_min);
    uint64_t lo = level_lo, hi = k_for_bit_level(f.exp, f.bit_min + 1);
    selftest_window(f.k, &lo, &hi);
    lo -= lo % CLASS_COUNT;
    const uint64_t first = lo + f.k % CLASS_COUNT;
    EXPECT_LE(first, f.k) << table << " " << i;
    EXPECT_GE(hi, f.k) << table << " " << i;
    EXPECT_LE((hi - first) / CLASS_COUNT, 2u * SELFTEST_WINDOW_POSITIONS) << table << " " << i;
    // Only a factor at the bottom of its bit level may be its class's first k.
    if (f.k >= reach && f.k - reach >= level_lo) {
      EXPECT_LT(first, f.k) << table << " " << i;
    }
  };
  for (int i = 0; i < known_factor_count; i++) check(known_factors[i], "known", i);
  for (int i = 0; i < selftest_short_row_count; i++) {
    check(selftest_short_rows[i], "short", i);
    const known_factor &f = selftest_short_rows[i];
    EXPECT_GE(f.k - k_for_bit_level(f.exp, f.bit_min), reach) << "short " << i;
  }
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

// What a progress line and the sieve's tuning read.
struct progress_state {
  run_mode mode;
  int print_mode;
  int threads_per_grid;
  int classes_done;
  sieve_depth depth;
};

progress_state progress_stuff(run_mode mode, int print_mode, int threads, int sieve_primes,
                              int done) {
  progress_state m = {mode, print_mode, threads, done, {sieve_primes, 200000, 0}};
  return m;
}

// A class of `batches` full batches of the state's threads_per_grid.
std::string progress(const progress_state &m, uint64_t cls, int batches, uint64_t us,
                     uint64_t wait_sum, uint32_t wait_count) {
  class_progress p = {cls,        (uint64_t)m.threads_per_grid * (uint64_t)batches,
                      us,         wait_sum,
                      wait_count, m.depth.primes};
  char out[200];
  format_progress_line(out, sizeof out, policy_of(m.mode), m.print_mode, m.classes_done, &p);
  return out;
}

// A class's progress as the class runner reports it: the line, then the
// tuning of the sieve's depth.
void report_progress(progress_state *m, const class_progress *p) {
  const writer_list none = {0, {}};
  const report_sink sink = {policy_of(m->mode), m->print_mode, &none};
  report_progress_line(&sink, m->classes_done, p);
  tune_sieve_depth(&m->depth, policy_of(m->mode), p);
}

}  // namespace

TEST(ProgressLine, TheExampleLine) {
  progress_state m = progress_stuff(RUN_NORMAL, 0, 491520, 25000, 1);
  std::string line = progress(m, 3387, 82, 12345000, 512 * 10, 10);
  EXPECT_EQ(line,
            "3387/4620 |     40.30M | 12.345s |   3.26M/s |       25000 |  3h17m |     512us\n");
  EXPECT_EQ(line.size(), 80u);  // 79 characters and the line end
  EXPECT_EQ(std::string(PROGRESS_HEADER).size(), 80u);
}

TEST(ProgressLine, FieldRules) {
  // Candidates: the M/G boundary.
  progress_state m = progress_stuff(RUN_NORMAL, 0, 256, 25000, 1);
  EXPECT_NE(progress(m, 1, 3906211, 1000000, 0, 0).find(" |    999.99M |"), std::string::npos);
  EXPECT_NE(progress(m, 1, 3906246, 1000000, 0, 0).find(" |   1000.00M |"), std::string::npos);
  m.threads_per_grid = 1000000;
  EXPECT_NE(progress(m, 1, 1000, 1000000, 0, 0).find(" |      1.00G |"), std::string::npos);
  // Time formats by size.
  m = progress_stuff(RUN_NORMAL, 0, 256, 25000, 1);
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
  m = progress_stuff(RUN_SELFTEST_FULL, 0, 256, 25000, 1);
  EXPECT_NE(progress(m, 1, 4, 3600000, 100, 1).find(" |   n.a. |     100us\n"), std::string::npos);
}

TEST(ProgressLine, LineEnds) {
  progress_state m = progress_stuff(RUN_NORMAL, 1, 256, 25000, 1);
  std::string l = progress(m, 1, 1, 1000, 0, 0);
  EXPECT_EQ(l.back(), '\r');
  m.mode = RUN_SELFTEST_FULL;
  l = progress(m, 1, 1, 1000, 0, 0);
  EXPECT_EQ(l.back(), '.');  // nothing after " n.a."
  m.print_mode = 0;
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
  progress_state m = progress_stuff(RUN_NORMAL, 0, 256, 25000, 1);
  m.depth.adjust = 1;
  class_progress none = {1, 3 * 256, 1000, 0, 0, 25000};
  capture_stdout([&] { report_progress(&m, &none); });
  EXPECT_EQ(m.depth.primes, 25000);
  class_progress waits = {1, 9 * 256, 1000, 8000, 8, 25000};
  capture_stdout([&] { report_progress(&m, &waits); });
  EXPECT_EQ(m.depth.primes, 28125);
  m.depth.adjust = 0;
  capture_stdout([&] { report_progress(&m, &waits); });
  EXPECT_EQ(m.depth.primes, 28125);
  m.depth.adjust = 1;
  m.mode = RUN_SELFTEST_SHORT;
  EXPECT_EQ(capture_stdout([&] { report_progress(&m, &waits); }), "");
  EXPECT_EQ(m.depth.primes, 28125);
}

// The self-test's bookkeeping with a stand-in for tf.
namespace {

std::vector<std::vector<uint64_t>> selftest_calls;
int fail_call = -1;
tf_outcome fail_result;

tf_outcome fake_tf(const tf_request *r, tf_context *) {
  EXPECT_EQ(r->bit_max, r->bit_min + 1);
  selftest_calls.push_back({r->exp, (uint64_t)r->bit_min, r->test_k, (uint64_t)r->kernel});
  if ((int)selftest_calls.size() - 1 == fail_call) return fail_result;
  tf_outcome passed = tf_done(1);
  passed.verdict = SELFTEST_PASSED;
  return passed;
}

// A self-test's outcome with a verdict.
tf_outcome judged(selftest_verdict verdict) {
  tf_outcome o = tf_done(0);
  o.verdict = verdict;
  return o;
}

struct SelftestFake {
  SelftestFake(int call, tf_outcome result) {
    selftest_calls.clear();
    fail_call = call;
    fail_result = result;
    selftest_tf = fake_tf;
  }
  ~SelftestFake() { selftest_tf = tf; }
};

}  // namespace

// Every kernel of the level, of both families (the CPU build's native
// kernels 6 to 9 after the GPU kernels).
TEST(Selftest, KernelsPerBitLevel) {
  const struct {
    int b;
    std::vector<int> kernels, native;
  } cases[] = {{26, {1, 2, 3}, {6, 7, 8, 9, 10}},
               {63, {1, 2, 3}, {7, 8, 9, 10}},
               {64, {1, 2, 3, 4, 5}, {7, 8, 9, 10}},
               {70, {1, 2, 3, 4, 5}, {7, 8, 9, 10}},
               {71, {2, 3, 4, 5}, {7, 8, 9, 10}},
               {74, {2, 3, 4, 5}, {7, 8, 9, 10}},
               {75, {3, 4, 5}, {7, 8, 9, 10}},
               {78, {3, 4, 5}, {7, 8, 9, 10}},
               {79, {3, 5}, {8, 9, 10}},
               {85, {3, 5}, {8, 9, 10}},
               {86, {3, 5}, {8, 9}},
               {91, {3, 5}, {8, 9}},
               {92, {3}, {8, 9}},
               {94, {3}, {8, 9}}};
  for (const auto &c : cases) {
    int k[KERNEL_COUNT_MAX];
    int n = selftest_kernels(c.b, k);
    std::vector<int> expected = c.kernels;
#ifdef TOVRIK_CPU_BUILD
    expected.insert(expected.end(), c.native.begin(), c.native.end());
#endif
    EXPECT_EQ(std::vector<int>(k, k + n), expected) << c.b;
  }
}

TEST(Selftest, ShortTestMakesThirtyOneRunsInOrder) {
  SelftestFake fake(-1, tf_done(0));
  test_run m(RUN_SELFTEST_SHORT);
  selftest_result r = SELFTEST_FAILED;
  std::string out = capture_stdout([&] { r = run_selftest(m.context(), SELFTEST_SHORT); });
  EXPECT_EQ(r, SELFTEST_ALL_PASSED);
  EXPECT_EQ(out,
            "Selftest statistics\n"
            "  number of tests           31\n"
            "  successfull tests         31\n"
            "\n"
            "selftest PASSED!\n\n");
  ASSERT_EQ(selftest_calls.size(), 31u);
  EXPECT_EQ(selftest_run_count(SELFTEST_SHORT, KERNEL_FAMILY_GPU), 31);
  EXPECT_EQ(selftest_calls[0], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 1}));
  EXPECT_EQ(selftest_calls[4], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 5}));
  EXPECT_EQ(selftest_calls[28], (std::vector<uint64_t>{3321928703u, 90, 216815004777177520ULL, 5}));
  EXPECT_EQ(selftest_calls[29],
            (std::vector<uint64_t>{3321931973u, 92, 1239904465059470560ULL, 3}));
  EXPECT_EQ(selftest_calls[30],
            (std::vector<uint64_t>{3321928619u, 94, 5842180456452690237ULL, 3}));
}

// The runs of the full test with the kernels of a family, worked out here
// from the tables: each row in order with each kernel of the family that
// serves its bit level, in the order of the kernel numbers.
static std::vector<std::vector<uint64_t>> full_test_runs(int family) {
  std::vector<std::vector<uint64_t>> runs;
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    for (int j = 0; j < kernel_count; j++) {
      const kernel_info &kernel = kernel_table[j];
      if (kernel.family == family && kernel_serves(&kernel, f.bit_min, f.bit_min + 1))
        runs.push_back({f.exp, (uint64_t)f.bit_min, f.k, (uint64_t)kernel.number});
    }
  }
  return runs;
}

// The statistics of a self-test whose runs all passed.
static std::string all_passed(size_t runs) {
  char text[160];
  snprintf(text, sizeof text,
           "Selftest statistics\n"
           "  number of tests           %zu\n"
           "  successfull tests         %zu\n"
           "\n"
           "selftest PASSED!\n\n",
           runs, runs);
  return text;
}

// Every row with each GPU kernel of its level, in order; the count that the
// full self-test script expects is the number of these runs.
TEST(Selftest, FullTestRunsEveryRowWithItsKernels) {
  SelftestFake fake(-1, tf_done(0));
  test_run m(RUN_SELFTEST_SHORT);
  std::string out = capture_stdout([&] { run_selftest(m.context(), SELFTEST_FULL); });
  EXPECT_EQ(known_factor_count, 1347);
  const std::vector<std::vector<uint64_t>> expected = full_test_runs(KERNEL_FAMILY_GPU);
  // Every row has a GPU kernel, most have several.
  EXPECT_GT(expected.size(), 2u * known_factor_count);
  EXPECT_EQ(selftest_calls, expected);
  EXPECT_EQ(out, all_passed(expected.size()));
  EXPECT_EQ(selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_GPU), (int)expected.size());
}

#ifdef TOVRIK_CPU_BUILD
// With the native kernels in use the self-test runs them, and only them.
// On the baseline (the features hidden) the short test's nine rows make 15
// runs (two kernels for each row below 2^80, one above); with AVX-512 IFMA
// each row also runs ifma52_mont104, with AVX2 each row below 2^86
// avx2_mont90, after the others of its row.
TEST(Selftest, ShortTestRunsTheNativeKernelsWhenInUse) {
  cpu_features_keep(CPU_FEATURES_BASELINE);
  std::vector<std::vector<uint64_t>> baseline;
  {
    SelftestFake fake(-1, tf_done(0));
    test_run m(RUN_SELFTEST_SHORT);
    m.config.cpu_kernels = 1;
    selftest_result r = SELFTEST_FAILED;
    std::string out = capture_stdout([&] { r = run_selftest(m.context(), SELFTEST_SHORT); });
    EXPECT_EQ(r, SELFTEST_ALL_PASSED);
    EXPECT_EQ(out, all_passed(15));
    ASSERT_EQ(selftest_calls.size(), 15u);
    EXPECT_EQ(selftest_run_count(SELFTEST_SHORT, KERNEL_FAMILY_CPU), 15);
    EXPECT_EQ(selftest_calls[0], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 7}));
    EXPECT_EQ(selftest_calls[1], (std::vector<uint64_t>{49635893, 67, 2822192209735ULL, 8}));
    EXPECT_EQ(selftest_calls[11], (std::vector<uint64_t>{53123843, 74, 341136139967028ULL, 8}));
    EXPECT_EQ(selftest_calls[12],
              (std::vector<uint64_t>{3321928703u, 90, 216815004777177520ULL, 8}));
    EXPECT_EQ(selftest_calls[14],
              (std::vector<uint64_t>{3321928619u, 94, 5842180456452690237ULL, 8}));
    baseline = selftest_calls;
  }
  // With AVX2 alone, then with every feature: after each row's baseline
  // runs come ifma52_mont104 (every row) and avx2_mont90 (the six rows
  // below 2^86), in the order of their numbers, where this processor runs
  // them.
  const cpu_feature_mask avx2_only = CPU_FEATURE_AVX2 | CPU_FEATURE_BMI2 | CPU_FEATURE_ADX;
  for (cpu_feature_mask keep : {avx2_only, (cpu_feature_mask)CPU_FEATURES_ALL}) {
    cpu_features_keep(keep);
    const kernel_info *ifma = kernel_by_number(KERNEL_IFMA52_MONT104);
    const kernel_info *avx2 = kernel_by_number(KERNEL_AVX2_MONT90);
    const bool with_ifma = kernel_runnable(ifma), with_avx2 = kernel_runnable(avx2);
    if (!with_ifma && !with_avx2) continue;
    std::vector<std::vector<uint64_t>> expected;
    for (size_t i = 0; i < baseline.size(); i++) {
      expected.push_back(baseline[i]);
      const bool row_ends = i + 1 == baseline.size() || baseline[i + 1][0] != baseline[i][0] ||
                            baseline[i + 1][2] != baseline[i][2];
      if (!row_ends) continue;
      const int bit_min = (int)baseline[i][1];
      for (const kernel_info *k : {ifma, avx2}) {
        if (kernel_runnable(k) && kernel_serves(k, bit_min, bit_min + 1)) {
          expected.push_back(baseline[i]);
          expected.back()[3] = (uint64_t)k->number;
        }
      }
    }
    ASSERT_EQ(expected.size(), 15u + (with_ifma ? 9u : 0u) + (with_avx2 ? 6u : 0u)) << keep;
    SelftestFake fake(-1, tf_done(0));
    test_run m(RUN_SELFTEST_SHORT);
    m.config.cpu_kernels = 1;
    std::string out = capture_stdout([&] { run_selftest(m.context(), SELFTEST_SHORT); });
    EXPECT_EQ(out, all_passed(expected.size())) << keep;
    EXPECT_EQ(selftest_calls, expected) << keep;
    EXPECT_EQ(selftest_run_count(SELFTEST_SHORT, KERNEL_FAMILY_CPU), (int)expected.size());
  }
  cpu_features_keep(CPU_FEATURES_ALL);
}

// The full test runs every row with each native kernel of its level that
// this processor runs once, in the order of the rows and of the kernel
// numbers, and never a GPU kernel; the same with the features hidden, where
// only the baseline kernels run.
TEST(Selftest, FullTestRunsEveryRowWithItsNativeKernels) {
  for (cpu_feature_mask keep :
       {(cpu_feature_mask)CPU_FEATURES_BASELINE,
        (cpu_feature_mask)(CPU_FEATURE_AVX2 | CPU_FEATURE_BMI2 | CPU_FEATURE_ADX),
        (cpu_feature_mask)CPU_FEATURES_ALL}) {
    cpu_features_keep(keep);
    SelftestFake fake(-1, tf_done(0));
    test_run m(RUN_SELFTEST_SHORT);
    m.config.cpu_kernels = 1;
    std::string out = capture_stdout([&] { run_selftest(m.context(), SELFTEST_FULL); });
    std::vector<std::vector<uint64_t>> expected;
    for (int i = 0; i < known_factor_count; i++) {
      const known_factor &f = known_factors[i];
      for (int number : {6, 7, 8, 9, 10}) {
        const kernel_info *kernel = kernel_by_number(number);
        if (kernel_serves(kernel, f.bit_min, f.bit_min + 1) && kernel_runnable(kernel))
          expected.push_back({f.exp, (uint64_t)f.bit_min, f.k, (uint64_t)number});
      }
    }
    EXPECT_GT(expected.size(), (size_t)known_factor_count);
    EXPECT_EQ(selftest_calls, expected) << keep;
    EXPECT_EQ(out, all_passed(expected.size()));
    EXPECT_EQ(selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU), (int)expected.size());
    // Fewer baseline native kernels serve some levels: the two families'
    // counts differ.
    if (keep == CPU_FEATURES_BASELINE) {
      EXPECT_LT(expected.size(), full_test_runs(KERNEL_FAMILY_GPU).size());
    }
  }
  cpu_features_keep(CPU_FEATURES_ALL);
}
#else
// The CUDA build has no native kernels, and so no runs of them.
TEST(Selftest, NoNativeRunsInTheCudaBuild) {
  EXPECT_EQ(selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU), 0);
  EXPECT_EQ(selftest_run_count(SELFTEST_SHORT, KERNEL_FAMILY_CPU), 0);
}
#endif

#ifdef TOVRIK_CPU_BUILD
// The full test's runs with CPUKernels=setting (one family of native
// kernels and its fallbacks), as the program counts them.
int family_runs(int setting) {
  const cpu_family_info *family = cpu_family_by_setting(setting);
  kernel_features_limit(family->needs);
  const int runs = selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU);
  kernel_features_limit(CPU_FEATURES_ALL);
  return runs;
}
#endif

// selftest_count, which the full self-test script asks what to expect,
// prints each family's own count (the two differ in the CPU build), and
// that of one family of native kernels, or exit code 3 for a family this
// processor lacks; it refuses anything else.
TEST(Selftest, CountProgramPrintsEachFamilysRuns) {
  struct Case {
    std::string args;
    std::string out;
    int exit_code;
  };
  std::vector<Case> cases = {
      {" gpu", std::to_string(selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_GPU)) + "\n", 0},
      {" cpu", std::to_string(selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU)) + "\n", 0},
      {"", "", 2},
      {" GPU", "", 2},
      {" gpu cpu", "", 2},
      {" cpu 1", "", 2},
      {" cpu 5", "", 2},
  };
#ifdef TOVRIK_CPU_BUILD
  for (int setting = 2; setting <= 4; setting++) {
    const cpu_family_info *family = cpu_family_by_setting(setting);
    const bool here = (family->needs & ~cpu_features()) == 0;
    cases.push_back({" cpu " + std::to_string(setting),
                     here ? std::to_string(family_runs(setting)) + "\n" : "", here ? 0 : 3});
  }
  // One family runs no more than every kernel this processor runs.
  EXPECT_LE(family_runs(2), selftest_run_count(SELFTEST_FULL, KERNEL_FAMILY_CPU));
#endif
  for (const auto &c : cases) {
    // Standard error apart: the usage line goes there, never to the count.
    std::string command = std::string(TOVRIK_SELFTEST_COUNT) + c.args + " 2>/dev/null";
    FILE *f = popen(command.c_str(), "r");
    ASSERT_NE(f, nullptr) << command;
    std::string out;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    int status = pclose(f);
    EXPECT_EQ(out, c.out) << command;
    EXPECT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << command;
  }
}

// The full test of either family runs each row with the kernels of its level
// that this processor runs, and with those alone, whatever features are
// hidden; the statistics count those runs.
TEST(Selftest, RunsOnlyTheKernelsThisProcessorRuns) {
#ifdef TOVRIK_CPU_BUILD
  const std::vector<int> families = {0, 1};
#else
  const std::vector<int> families = {0};  // the CUDA build has no native kernels
#endif
  for (int cpu_kernels : families) {
    for (cpu_feature_mask keep :
         {(cpu_feature_mask)CPU_FEATURES_ALL, (cpu_feature_mask)CPU_FEATURES_BASELINE}) {
      cpu_features_keep(keep);
      SelftestFake fake(-1, tf_done(0));
      test_run m(RUN_SELFTEST_FULL);
      m.config.cpu_kernels = cpu_kernels;
      const int family = cpu_kernels == 1 ? KERNEL_FAMILY_CPU : KERNEL_FAMILY_GPU;
      std::string out = capture_stdout([&] { run_selftest(m.context(), SELFTEST_FULL); });
      std::vector<std::vector<uint64_t>> expected;
      for (int i = 0; i < known_factor_count; i++) {
        const known_factor &f = known_factors[i];
        for (int k = 0; k < kernel_count; k++) {
          const kernel_info *kernel = &kernel_table[k];
          if (kernel->family == family && kernel_serves(kernel, f.bit_min, f.bit_min + 1) &&
              kernel_runs_with(kernel, cpu_features()))
            expected.push_back({f.exp, (uint64_t)f.bit_min, f.k, (uint64_t)kernel->number});
        }
      }
      EXPECT_GT(expected.size(), (size_t)known_factor_count);
      EXPECT_EQ(selftest_calls, expected) << cpu_kernels << " " << keep;
      EXPECT_NE(out.find("  number of tests           " + std::to_string(expected.size()) + "\n"),
                std::string::npos)
          << out;
    }
  }
  cpu_features_keep(CPU_FEATURES_ALL);
}

TEST(Selftest, FailuresAreCountedByKindAndAllRunsAreMade) {
  const struct {
    tf_outcome result;
    const char *line;
  } kinds[] = {{judged(SELFTEST_NO_FACTOR), "  no factor found           1\n"},
               {judged(SELFTEST_WRONG_FACTOR), "  wrong factor reported     1\n"},
               {judged(SELFTEST_NOT_JUDGED), "  unknown return value      1\n"},
               {tf_ended(TF_STOPPED), "  unknown return value      1\n"}};
  for (const auto &k : kinds) {
    SelftestFake fake(3, k.result);
    test_run m(RUN_SELFTEST_SHORT);
    selftest_result r = SELFTEST_ALL_PASSED;
    std::string out = capture_stdout([&] { r = run_selftest(m.context(), SELFTEST_SHORT); });
    EXPECT_EQ(r, SELFTEST_FAILED);
    EXPECT_EQ(selftest_calls.size(), 31u);
    EXPECT_EQ(out, std::string("Selftest statistics\n  number of tests           31\n"
                               "  successfull tests         30\n") +
                       k.line + "\nselftest FAILED!\n\n");
  }
}

TEST(Selftest, FatalErrorEndsAtOnceWithoutStatistics) {
  SelftestFake fake(2, tf_ended(TF_FATAL));
  test_run m(RUN_SELFTEST_SHORT);
  selftest_result r = SELFTEST_FAILED;
  std::string out = capture_stdout([&] { r = run_selftest(m.context(), SELFTEST_SHORT); });
  EXPECT_EQ(r, SELFTEST_FATAL);
  EXPECT_EQ(out, "");
  EXPECT_EQ(selftest_calls.size(), 3u);
}
