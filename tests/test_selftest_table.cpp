// The tables of known factors, and a sample of the full self-test run for
// real (mode 2) in this process: every short-test row already runs at every
// start of the program, so the sample takes one row of each bit level (a
// run tests a few blocks of candidates around its factor). The sample runs
// on the device, the stand-in or the GPU, and is skipped without one.
#include <gmp.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "host/driver/device_setup.h"
#include "host/driver/known_factors.h"
#include "host/driver/selftest.h"
#include "host/run/tf.h"
#include "tests/test_support.h"

TEST(KnownFactors, EveryRowIsAFactorInItsBitLevel) {
  mpz_t q, r, two;
  mpz_inits(q, r, two, NULL);
  mpz_set_ui(two, 2);
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    mpz_set_ui(q, (unsigned long)f.k);
    mpz_mul_ui(q, q, 2 * (unsigned long)f.exp);
    mpz_add_ui(q, q, 1);
    unsigned long m8 = mpz_fdiv_ui(q, 8);
    EXPECT_TRUE(m8 == 1 || m8 == 7) << i;
    EXPECT_EQ(mpz_sizeinbase(q, 2), (size_t)f.bit_min + 1) << i;
    mpz_powm_ui(r, two, f.exp, q);
    EXPECT_EQ(mpz_cmp_ui(r, 1), 0) << "row " << i << ": M" << f.exp << " k " << f.k;
  }
  mpz_clears(q, r, two, NULL);
}

TEST(KnownFactors, GroupsAscendByBitLevelAndHoldTheNamedRows) {
  const unsigned int group_start[] = {43996961u, 60000011u, 332192857u, 800000011u, 3321928097u};
  int group = 0, previous_bit = 0;
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    while (group < 4 && f.exp >= group_start[group + 1]) {
      group++;
      previous_bit = 0;
    }
    EXPECT_GE(f.bit_min, previous_bit) << i;
    previous_bit = f.bit_min;
  }
  EXPECT_EQ(group, 4);
  std::set<std::pair<unsigned int, uint64_t>> rows;
  for (int i = 0; i < known_factor_count; i++)
    rows.insert({known_factors[i].exp, known_factors[i].k});
  EXPECT_EQ((int)rows.size(), known_factor_count);  // no row twice
  for (int i = 0; i < selftest_short_row_count; i++) {
    EXPECT_EQ(rows.count({selftest_short_rows[i].exp, selftest_short_rows[i].k}), 1u) << i;
  }
  for (auto named : {std::pair<unsigned int, uint64_t>{50804297, 1777608657747ULL},
                     {51612269, 17856408109488433059ULL},
                     {60000359, 1},
                     {3321928619u, 5842180456452690237ULL}}) {
    EXPECT_EQ(rows.count(named), 1u) << named.first;
  }
  EXPECT_EQ(known_factors[0].bit_min, 67);
  EXPECT_EQ(known_factors[known_factor_count - 1].exp, 3321928619u);
  EXPECT_EQ(known_factors[known_factor_count - 1].bit_min, 94);
}

// The short test runs these rows at every start-up, in this order, and its
// output follows it: the generator must keep the rows and their order.
TEST(KnownFactors, ShortTestRowsInTheirStartUpOrder) {
  const known_factor expected[] = {
      {49635893u, 67, 2822192209735ULL},         {51375383u, 69, 6940180143997ULL},
      {47644171u, 70, 24735972078953ULL},        {51038681u, 71, 40470748619263ULL},
      {53076719u, 73, 120985819416700ULL},       {53123843u, 74, 341136139967028ULL},
      {3321928703u, 90, 216815004777177520ULL},  {3321931973u, 92, 1239904465059470560ULL},
      {3321928619u, 94, 5842180456452690237ULL},
  };
  const int n = (int)(sizeof expected / sizeof expected[0]);
  ASSERT_EQ(selftest_short_row_count, n);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(selftest_short_rows[i].exp, expected[i].exp) << i;
    EXPECT_EQ(selftest_short_rows[i].bit_min, expected[i].bit_min) << i;
    EXPECT_EQ(selftest_short_rows[i].k, expected[i].k) << i;
  }
}

TEST(FullSelftestSample, OneRowPerBitLevel) {
  SKIP_WITHOUT_CUDA_DEVICE();
  ScratchDir dir;
  write_file("tovrik.ini", "GridSize=0\nSievePrimes=25000\n");
  static test_run m(RUN_SELFTEST_FULL);
  ASSERT_EQ(m.set_up_device(), 0);
  std::map<int, const known_factor *> per_level;
  for (int i = 0; i < known_factor_count; i++) {
    if (per_level.count(known_factors[i].bit_min) == 0) {
      per_level[known_factors[i].bit_min] = &known_factors[i];
    }
  }
  EXPECT_GE(per_level.size(), 25u);
  EXPECT_EQ(per_level.rbegin()->first, 94);  // up to the top of the widest kernels
  int runs = 0;
  for (const auto &level : per_level) {
    const known_factor &f = *level.second;
    int kernels[KERNEL_COUNT_MAX];
    int n = selftest_kernels(f.bit_min, kernels);
    for (int j = 0; j < n; j++) {
      if (!runs_here(kernel_by_number(kernels[j]))) continue;
      tf_outcome result = tf_ended(TF_FATAL);
      const tf_request request = {f.exp, f.bit_min, f.bit_min + 1, kernels[j], f.k, "", false};
      std::string out = capture_stdout([&] { result = tf(&request, m.context()); });
      EXPECT_EQ(result.end, TF_DONE);
      EXPECT_EQ(result.verdict, SELFTEST_PASSED)
          << "M" << f.exp << " k " << f.k << " kernel " << kernels[j] << "\n"
          << out;
      EXPECT_NE(out.find("selftest for M" + std::to_string(f.exp) + " passed!\n"),
                std::string::npos);
      runs++;
    }
  }
  EXPECT_GE(runs, 75);
  pipeline_release(&m.pipeline);
  // The self-test writes neither results nor checkpoints. (The OpenCL
  // build keeps the program it compiled for the device, which is neither.)
  DIR *d = opendir(".");
  std::set<std::string> files;
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string name = e->d_name;
#ifdef TOVRIK_OPENCL
    if (name.rfind("opencl-", 0) == 0 && name.size() > 11 &&
        name.compare(name.size() - 4, 4, ".bin") == 0) {
      continue;
    }
#endif
    files.insert(name);
  }
  closedir(d);
  EXPECT_EQ(files, (std::set<std::string>{".", "..", "tovrik.ini"}));
}
