// Whole runs of the built program on real ranges with known factors (from
// the exhaustive searches in tools/known_factors). Each run starts with the
// short self-test, so these are few and each checks much.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/files/checkpoint.h"
#include "tests/test_support.h"

namespace {

const std::string kVersion = "[tovrik 0.17-Win !!!TEST!!! pelvo ";

// Small result arrays keep the per-class copies short.
std::string settings_text(const std::string &extra = "") {
  return "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n" + extra;
}

std::string factor(unsigned long exp, const char *q) {
  return "M" + std::to_string(exp) + " has a factor: " + q + "\n";
}

std::string found(int n, unsigned long exp, int lo, int hi, const char *kernel,
                  bool partial = false) {
  char b[64];
  snprintf(b, sizeof b, "from 2^%2d to 2^%2d", lo, hi);
  return "found " + std::to_string(n) + " factor(s) for M" + std::to_string(exp) + " " + b +
         (partial ? " (partially tested)" : "") + " " + kVersion + kernel + "]\n";
}

std::string none(unsigned long exp, int lo, int hi, const char *kernel) {
  return "no factor for M" + std::to_string(exp) + " from 2^" + std::to_string(lo) + " to 2^" +
         std::to_string(hi) + " " + kVersion + kernel + "]\n";
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// Every factor of an exponent of tools/known_factors/group2.tsv below the
// top of the searched levels.
std::vector<std::pair<int, std::string>> known_factors_of(unsigned long exp) {
  std::vector<std::pair<int, std::string>> found;
  std::string data = read_file(TOVRIK_SOURCE_DIR "/tools/known_factors/group2.tsv");
  std::regex row("(\\d+)\t(\\d+)\t(\\d+)\t(\\d+)\t(\\d+)");
  for (std::sregex_iterator it(data.begin(), data.end(), row), end; it != end; ++it) {
    if (std::stoul((*it)[1]) == exp) found.push_back({std::stoi((*it)[2]), (*it)[4]});
  }
  return found;
}

// Checks one range's block of results.txt: every known factor of the range is
// there, nothing else is reported but known factors of the exponent (the
// first and last batches of a class reach a little beyond the range), and the
// summary counts the factor lines.
void check_range(const std::vector<std::string> &lines, size_t *at, unsigned long exp, int lo,
                 int hi, const char *kernel, int expected_in_range) {
  std::vector<std::pair<int, std::string>> known = known_factors_of(exp);
  std::string prefix = "M" + std::to_string(exp) + " has a factor: ";
  int reported = 0, in_range = 0;
  while (*at < lines.size() && lines[*at].rfind(prefix, 0) == 0) {
    std::string q = lines[*at].substr(prefix.size());
    bool is_known = false;
    for (const auto &f : known) {
      if (f.second == q) {
        is_known = true;
        if (f.first >= lo && f.first < hi) in_range++;
      }
    }
    EXPECT_TRUE(is_known) << "M" << exp << ": " << q << " is no known factor";
    reported++;
    (*at)++;
  }
  EXPECT_EQ(in_range, expected_in_range) << "M" << exp;
  ASSERT_LT(*at, lines.size());
  EXPECT_EQ(lines[*at] + "\n",
            reported > 0 ? found(reported, exp, lo, hi, kernel) : none(exp, lo, hi, kernel));
  (*at)++;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A work file of ranges with every sieve and kernel family: the same
// factors, summaries and lines whoever sieves and whichever kernels test.
struct WorkFileCase {
  const char *name;
  const char *settings;
  const char *kernel;  // NULL: the native kernel this processor's default chooses
};

void PrintTo(const WorkFileCase &c, std::ostream *os) { *os << c.name; }

class WorkFileOfRanges : public testing::TestWithParam<WorkFileCase> {};

TEST_P(WorkFileOfRanges, FindsExactlyTheKnownFactors) {
  const WorkFileCase &c = GetParam();
#ifndef TOVRIK_CPU_BUILD
  if (strstr(c.settings, "CPUKernels=2") != nullptr) GTEST_SKIP() << "a family of native kernels";
#endif
  ScratchDir dir;
  write_file("tovrik.ini", settings_text(c.settings));
  write_file("worktodo.ini",
             "Factor=N/A,60003037,31,32\n"
             "factor=xyz,60000991,37,38\n"
             "Factor=60005531,33,34\n"
             "Factor=60000049,38,39\n");
  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines = lines_of(read_file("results.txt"));
  size_t at = 0;
  const std::string kernel = c.kernel != nullptr ? c.kernel : native_choice(31, 39);
  check_range(lines, &at, 60003037, 31, 32, kernel.c_str(), 2);
  check_range(lines, &at, 60000991, 37, 38, kernel.c_str(), 2);
  check_range(lines, &at, 60005531, 33, 34, kernel.c_str(), 2);
  check_range(lines, &at, 60000049, 38, 39, kernel.c_str(), 0);
  EXPECT_EQ(at, lines.size());
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_NE(r.out.find("running a simple selftest...\n"), std::string::npos);
  EXPECT_NE(r.out.find("selftest PASSED!"), std::string::npos);
  EXPECT_NE(r.out.find("Result[00]: M60000991 has a factor: 162362681647\n"), std::string::npos);
  const std::string last =
      "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.ini\"\n";
  EXPECT_TRUE(r.out.size() > last.size() &&
              r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
      << r.out.substr(r.out.size() - 200);
  // 960 classes per range, each with its progress line.
  EXPECT_EQ(count_of(r.out, "/4620 |"), 4 * 960);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

INSTANTIATE_TEST_SUITE_P(
    SievesAndKernels, WorkFileOfRanges,
    testing::Values(
        WorkFileCase{"host_sieve_native_kernels", "SieveOnDevice=0\n", nullptr},
        WorkFileCase{"device_sieve_native_kernels", "SieveOnDevice=1\n", nullptr},
        WorkFileCase{"device_sieve_x86_64_kernels", "SieveOnDevice=1\nCPUKernels=2\n",
                     "cpu64_mont64"},
        WorkFileCase{"host_sieve_gpu_kernels", "CPUKernels=0\nSieveOnDevice=0\n", "75bit_mul32"},
        WorkFileCase{"device_sieve_gpu_kernels", "CPUKernels=0\nSieveOnDevice=1\n", "75bit_mul32"}),
    [](const testing::TestParamInfo<WorkFileCase> &info) { return std::string(info.param.name); });

TEST(EndToEnd, TfRunOnTheTwentyFourBitKernelAndItsReport) {
  SKIP_WITHOUT_STANDIN();
  ScratchDir dir;
  // The GPU kernels in place of the CPU build's own, on a device of compute
  // capability 1.3, whose choice is the 24-bit kernel.
  write_file("tovrik.ini", settings_text("CPUKernels=0\n"));
  write_file("worktodo.ini", "Factor=60000359,26,27\n");
  ProgramRun r = run_program({"-tf", "60000431", "36", "37"}, {"TOVRIK_STANDIN_CC=1.3"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines = lines_of(read_file("results.txt"));
  size_t at = 0;
  check_range(lines, &at, 60000431, 36, 37, "71bit_mul24", 1);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=60000359,26,27\n");  // -tf leaves it alone
  // k_min = (2^35 - 1) / 60000431 = 572, rounded down to 0; k_max = 1145.
  EXPECT_NE(
      r.out.find(
          "got assignment: exp=60000431 bit_min=36 bit_max=37\n"
          "tf(60000431, 36, 37, ...);\n"
          " k_min = 0\n"
          " k_max = 1145\n"
          "Using GPU kernel \"71bit_mul24\"\n"
          "    class | candidates |    time | avg. rate | SievePrimes |    ETA | avg. wait\n"),
      std::string::npos)
      << r.out.substr(0, 3000);
  EXPECT_EQ(count_of(r.out, "    class | candidates |"), 960 / 20);
  EXPECT_NE(r.out.find("Result[00]: M60000431 has a factor: 100800724081\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("found [0-9]+ factor\\(s\\) for M60000431 from 2\\^36 to "
                        "2\\^37 \\[tovrik [^\n]*71bit_mul24\\]\n"
                        "tf\\(\\): total time spent: [ 0-9ms]*[ 0-9]+\\.[0-9]{3}s\n\n$")))
      << r.out.substr(r.out.size() - 300);
}

TEST(EndToEnd, StopAfterClassEndsAfterTheFactorsClass) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text("StopAfterFactor=2\n"));
  ProgramRun r = run_program({"-tf", "60000991", "37", "38"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The first factor is k = 1353, class 1353; the range stops after it.
  EXPECT_EQ(read_file("results.txt"),
            factor(60000991, "162362681647") +
                found(1, 60000991, 37, 38, native_choice(37, 38).c_str(), true));
  EXPECT_NE(r.out.find("1353/4620 |"), std::string::npos);
  EXPECT_EQ(r.out.find("1469/4620 |"), std::string::npos);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

// M60003037 has factors in classes 24 and 27, the next class after 24 that
// can hold one. Short classes overlap: class 27 is already running when
// class 24 ends the range, and is dropped. Its factor must leave no trace in
// the result array that the next range's classes take up again: there it
// would be a factor of another exponent, which the host cannot prove.
TEST(EndToEnd, ClassLaunchedAfterTheStoppingClassLeavesNoTrace) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text("StopAfterFactor=2\n"));
  write_file("worktodo.ini", "Factor=60003037,31,32\nFactor=60000991,37,38\n");
  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file("results.txt"),
            factor(60003037, "2880145777") +
                found(1, 60003037, 31, 32, native_choice(31, 32).c_str(), true) +
                factor(60000991, "162362681647") +
                found(1, 60000991, 37, 38, native_choice(37, 38).c_str(), true));
  EXPECT_NE(r.out.find("  24/4620 |"), std::string::npos);
  EXPECT_EQ(r.out.find("  27/4620 |"), std::string::npos);
  EXPECT_EQ(r.out.find("could not be proved"), std::string::npos) << r.out;
}

TEST(EndToEnd, ResumesAfterTheCheckpointsClass) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text());
  // A checkpoint after class 1400: the factor of class 1353 was found and
  // counted before, the one of class 1469 is still to come.
  char line[160];
  checkpoint_line(line, sizeof line, 60000991, 37, 38, 1400, 1);
  write_file("M60000991.ckp", line);
  ProgramRun r = run_program({"-tf", "60000991", "37", "38"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\nfound a valid checkpoint file!\n  last finished class was: 1400\n"
                       "  found 1 factor(s) already\n\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("1353/4620 |"), std::string::npos);
  EXPECT_EQ(
      read_file("results.txt"),
      factor(60000991, "176282911559") + found(2, 60000991, 37, 38, native_choice(37, 38).c_str()));
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("tf\\(\\): time spent since restart:   [ 0-9]+\\.[0-9]{3}s\n"
                        "      estimated total time spent: [ 0-9]+\\.[0-9]{3}s\n")))
      << r.out.substr(r.out.size() - 300);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

TEST(EndToEnd, GpuErrorEndsTheRunAndKeepsTheLastCheckpoint) {
  SKIP_WITHOUT_STANDIN();
  ScratchDir dir;
  write_file("tovrik.ini", settings_text());
  // The classes of the start-up self-test synchronise once each; the third
  // synchronisation after them is the third class of the range.
  ProgramRun r =
      run_program({"-tf", "60000991", "37", "38"},
                  {"TOVRIK_STANDIN_FAIL=synchronize:" + std::to_string(short_selftest_runs() + 3)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("per class final cudaThreadSynchronize failed!\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 67),
            "ERROR: cudaGetLastError() returned 719: unspecified launch failure\n");
  EXPECT_FALSE(file_exists("results.txt"));
  int cls = -1, factors = -1;
  ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), 1);
  EXPECT_EQ(factors, 0);
  EXPECT_GT(cls, 0);
  EXPECT_LT(cls, 1353);
}

TEST(EndToEnd, KilledAndRestartedRunsLoseNothing) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text());
  const std::string work = "Factor=60003037,31,32\nFactor=60000991,37,38\n";
  write_file("worktodo.ini", work);
  // What an uninterrupted run of this work file records.
  const std::set<std::string> expected = {
      "M60003037 has a factor: 2880145777",
      "M60003037 has a factor: 3240163999",
      "found 2 factor(s) for M60003037 from 2^31 to 2^32 " + kVersion + native_choice(31, 32) + "]",
      "M60000991 has a factor: 162362681647",
      "M60000991 has a factor: 176282911559",
      "found 2 factor(s) for M60000991 from 2^37 to 2^38 " + kVersion + native_choice(37, 38) + "]",
  };
  const std::set<std::string> allowed_work = {work, "Factor=60000991,37,38\n", ""};
  std::mt19937 rng(97);
  for (int kill_round = 0; kill_round < 3; kill_round++) {
    pid_t pid = start_program({});
    // The first kill comes at a random moment of the start; the others once
    // the factoring has begun (a checkpoint or a result exists), at a random
    // moment of a range or of a rewrite.
    if (kill_round == 0) {
      usleep(rng() % 3000000);
    } else {
      for (int i = 0; i < 6000 && !file_exists("M60003037.ckp") && !file_exists("M60000991.ckp") &&
                      !file_exists("results.txt");
           i++) {
        usleep(50000);
      }
      usleep(rng() % 4000000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(allowed_work.count(read_file("worktodo.ini")), 1u) << read_file("worktodo.ini");
  }
  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file("worktodo.ini"), "");
  std::set<std::string> got;
  for (const std::string &line : lines_of(read_file("results.txt"))) got.insert(line);
  EXPECT_EQ(got, expected);
}

TEST(EndToEnd, ShortSelftestStatisticsAndAFailingRunEndTheProgram) {
  SKIP_WITHOUT_STANDIN();
  ScratchDir dir;
  write_file("tovrik.ini", settings_text());
  write_file("worktodo.ini", "Factor=60003037,31,32\n");
  // A device that loses every batch copy: the kernels test the wrong
  // candidates, no run finds its factor, all runs are made.
  ProgramRun r = run_program({}, {"TOVRIK_STANDIN_FAIL=dropcopy:1-1000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("running a simple selftest...\nERROR: selftest failed for M49635893\n"
                       "  no factor found\n"),
            std::string::npos)
      << r.out.substr(0, 4000);
  const std::string runs = std::to_string(short_selftest_runs());
  const std::string tail =
      "Selftest statistics\n"
      "  number of tests           " +
      runs +
      "\n"
      "  successfull tests         0\n"
      "  no factor found           " +
      runs +
      "\n"
      "\n"
      "selftest FAILED!\n\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=60003037,31,32\n");
  EXPECT_FALSE(file_exists("results.txt"));
}

// Volunteers send the output to a log file and run for days; a kill must not
// take lines already printed with it. The program flushes after each class,
// so the lines at risk are those printed before a long class: here the
// self-test's verdict and the assignment's header, followed by a first class
// of minutes. A log that waits in a block buffer shows the header only
// together with the progress line after that class; one that is line
// buffered shows it at once, and a kill then leaves the log ending with it.
TEST(EndToEnd, KillDuringALongClassKeepsEveryPrintedLineInTheLog) {
  SKIP_WITHOUT_STANDIN();
  ScratchDir dir;
  write_file("tovrik.ini", settings_text());
  const std::vector<std::string> args = {"-tf", "60000991", "74", "75"};
  const std::vector<std::string> env = {"TOVRIK_STANDIN_CLOCK_KHZ=1401000"};
  // The start-up as printed: the same start with a launch that fails, which
  // ends the program right after the self-test's first line.
  std::vector<std::string> failing_env = env;
  failing_env.push_back("TOVRIK_STANDIN_FAIL=launch:1");
  std::string expected = run_program(args, failing_env).out;
  const std::string selftest_line = "\nrunning a simple selftest...\n";
  size_t at = expected.find(selftest_line);
  ASSERT_NE(at, std::string::npos) << expected;
  expected.resize(at + selftest_line.size());
  const std::string header =
      "    class | candidates |    time | avg. rate | SievePrimes |    ETA | avg. wait\n";
  expected +=
      "Selftest statistics\n"
      "  number of tests           " +
      std::to_string(short_selftest_runs()) +
      "\n"
      "  successfull tests         " +
      std::to_string(short_selftest_runs()) +
      "\n"
      "\n"
      "selftest PASSED!\n"
      "\n"
      "got assignment: exp=60000991 bit_min=74 bit_max=75\n"
      "tf(60000991, 74, 75, ...);\n"
      " k_min = 157409616210000\n"
      " k_max = 314819232426987\n"
      "Using GPU kernel \"" +
      native_choice(74, 75) + "\"\n" + header;

  pid_t pid = start_program_logging(args, "tovrik.log", env);
  ASSERT_GT(pid, 0);
  // The bound leaves a slow machine ten minutes for the start-up self-test.
  bool seen = false;
  for (int i = 0; i < 12000 && !seen; i++) {
    seen = read_file("tovrik.log").find(header) != std::string::npos;
    if (!seen) usleep(50000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(seen) << "no class header in the log within ten minutes";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program ended first";
  EXPECT_EQ(read_file("tovrik.log"), expected);
}
