// Whole runs of the built program and the lines they leave in
// results.json.txt (CTest label e2e): a work file of ranges with and without
// factors and identifiers that need escaping, and a range that ends with a
// device error after its first factor's class and is finished by the next
// start. Each start runs the short self-test first, so they are few.
#include <gtest/gtest.h>

#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/run/k_range.h"
#include "tests/results_json_check.h"
#include "tests/test_support.h"

namespace {

const std::string kSettings = "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n";

// The kernel of every summary line of results.txt, in order.
std::vector<std::string> summary_kernels(const std::string &results) {
  std::vector<std::string> kernels;
  std::regex summary("(found [0-9]+ factor\\(s\\)|no factor) for M[0-9]+ from [^\n]*\\[tovrik " +
                     std::regex_replace(std::string(VERSION_STRING),
                                        std::regex("[.^$|()\\[\\]{}*+?\\\\!]"), "\\$&") +
                     " ([^\\] ]+)\\]\n");
  for (std::sregex_iterator it(results.begin(), results.end(), summary), end; it != end; ++it) {
    kernels.push_back((*it)[2]);
  }
  return kernels;
}

// The index among the range's classes that can hold factors (from 1) of
// class `cls` of M<exp> from 2^<lo>.
int tested_index(unsigned int exp, int lo, int cls) {
  uint64_t k_min = k_for_bit_level(exp, lo);
  k_min -= k_min % CLASS_COUNT;
  int n = 0;
  for (int c = 0; c <= cls; c++) n += class_can_hold_factors(exp, k_min + (uint64_t)c) ? 1 : 0;
  return n;
}

}  // namespace

// A work file with an identifier of the key form, "N/A", one that needs
// escaping and "0", and the user and computer names of tovrik.ini: a line
// per range, next to its summary, with exactly the fields of its range.
TEST(ResultsJsonRuns, WorkFileRangesEachWithItsLine) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings + "V5UserID=an\"na\\\nComputerID=attic\x01\n");
  const std::string odd_id = "a\"b\\c\td\xc3\xa9\xff";
  write_file("worktodo.ini",
             "Factor=0123456789ABCDEF0123456789ABCDEF,60003037,31,32\n"
             "Factor=N/A,60000991,36,37\n"
             "Factor=" +
                 odd_id + ",60005531,33,34\nFactor=0,60000049,31,32\n");
  time_t before = time(nullptr);
  ProgramRun r = run_program({});
  time_t after = time(nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  AllowSleep                no\n"
                       "  JSONResults               enabled\n"
                       "  V5UserID                  an\"na\\\n"
                       "  ComputerID                attic\x01\n"),
            std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("JSONResults from"), std::string::npos);
  EXPECT_EQ(read_file("worktodo.ini"), "");

  const std::string results = read_file("results.txt");
  std::vector<std::string> kernels = summary_kernels(results);
  ASSERT_EQ(kernels.size(), 4u) << results;
  // results.txt as it always was.
  EXPECT_TRUE(std::regex_match(
      results,
      std::regex("M60003037 has a factor: 2880145777\nM60003037 has a factor: 3240163999\n"
                 "found 2 factor\\(s\\) for M60003037 from 2\\^31 to 2\\^32 \\[[^\n]*\\]\n"
                 "no factor for M60000991 from 2\\^36 to 2\\^37 \\[[^\n]*\\]\n"
                 "M60005531 has a factor: 10200940271\nM60005531 has a factor: 11521061953\n"
                 "found 2 factor\\(s\\) for M60005531 from 2\\^33 to 2\\^34 \\[[^\n]*\\]\n"
                 "no factor for M60000049 from 2\\^31 to 2\\^32 \\[[^\n]*\\]\n")))
      << results;

  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 4u) << read_file("results.json.txt");
  const std::string user = "an\"na\\", computer = "attic\x01";
  check_json_line(lines[0],
                  {60003037,
                   31,
                   32,
                   true,
                   true,
                   {"2880145777", "3240163999"},
                   kernels[0],
                   "0123456789ABCDEF0123456789ABCDEF",
                   user,
                   computer},
                  before, after);
  check_json_line(lines[1], {60000991, 36, 37, false, true, {}, kernels[1], "", user, computer},
                  before, after);
  check_json_line(lines[2],
                  {60005531,
                   33,
                   34,
                   true,
                   true,
                   {"10200940271", "11521061953"},
                   kernels[2],
                   "a\"b\\c\td\xc3\xa9\xef\xbf\xbd",
                   user,
                   computer},
                  before, after);
  check_json_line(lines[3], {60000049, 31, 32, false, true, {}, kernels[3], "", user, computer},
                  before, after);
  // Each line was written with its range, not all at the end.
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_LE(nlohmann::json::parse(lines[i - 1])["timestamp"].get<std::string>(),
              nlohmann::json::parse(lines[i])["timestamp"].get<std::string>());
  }
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
  EXPECT_FALSE(file_exists("M60005531.ckp.factors"));
}

// The range M60000991 from 2^37 to 2^38 has its factors in classes 1353 and
// 1469. Three starts: the first ends with a device error before class 1353,
// the second, resumed, after it (the side file then holds that factor and
// the checkpoint counts it), and the third finishes the range: its line
// lists the factor from before the restart and the one after.
TEST(ResultsJsonRuns, FactorsFromBeforeAndAfterARestart) {
  SKIP_WITHOUT_STANDIN();
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  const std::vector<std::string> args = {"-tf", "60000991", "37", "38"};
  const char first[] = "162362681647", second[] = "176282911559";

  // The device fails at its 200th synchronisation: after the self-test and
  // some classes of the range, before the first factor's class.
  ProgramRun r = run_program(args, {"TOVRIK_STANDIN_FAIL=synchronize:200"});
  ASSERT_EQ(r.exit_code, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  int cls = -1, stored = -1;
  ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &stored), 1);
  ASSERT_LT(cls, 1353) << "the self-test synchronises more often than this test expects";
  EXPECT_EQ(stored, 0);
  EXPECT_FALSE(file_exists("M60000991.ckp.factors"));
  EXPECT_FALSE(file_exists("results.json.txt"));
  // So many synchronisations before the range's first class; the next start
  // fails twelve classes after the first factor's.
  const int before_range = 200 - tested_index(60000991, 37, cls) - 1;
  const int fail_at =
      before_range + tested_index(60000991, 37, 1353) - tested_index(60000991, 37, cls) + 12;
  r = run_program(args, {"TOVRIK_STANDIN_FAIL=synchronize:" + std::to_string(fail_at)});
  ASSERT_EQ(r.exit_code, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &stored), 1);
  EXPECT_GE(cls, 1353);
  EXPECT_LT(cls, 1469);
  EXPECT_EQ(stored, 1);
  factor_list list;
  factor_list_clear(&list);
  factor_list_add(&list, first);
  char text[256];
  checkpoint_factors_text(text, sizeof text, 60000991, 37, 38, &list);
  EXPECT_EQ(read_file("M60000991.ckp.factors"), text);
  EXPECT_FALSE(file_exists("results.json.txt")) << "the range is not finished";

  time_t before = time(nullptr);
  r = run_program(args);
  time_t after = time(nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  size_t resumed = r.out.find("\nfound a valid checkpoint file!\n  last finished class was: " +
                              std::to_string(cls) + "\n  found 1 factor(s) already\n\n");
  ASSERT_NE(resumed, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARNING", resumed), std::string::npos) << r.out.substr(resumed);
  const std::string results = read_file("results.txt");
  std::vector<std::string> kernels = summary_kernels(results);
  ASSERT_EQ(kernels.size(), 1u) << results;
  EXPECT_EQ(results.substr(0, 2 * 37), std::string("M60000991 has a factor: ") + first + "\n" +
                                           "M60000991 has a factor: " + second + "\n");
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  check_json_line(lines[0], {60000991, 37, 38, true, true, {first, second}, kernels[0], "", "", ""},
                  before, after);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
  EXPECT_FALSE(file_exists("M60000991.ckp.factors"));
}
