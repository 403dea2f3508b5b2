// Whole runs of the built program over a work file that holds the same range
// twice (CTest label e2e): M60000991 from 2^37 to 2^38, with its factors in
// classes 1353 and 1469, runs once for each line, and each run records its
// own line's identifier in results.json.txt.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "tests/results_json_check.h"
#include "tests/test_support.h"

namespace {

const std::string kSettings = "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n";

struct TwinRunCase {
  const char *name;
  std::string work;
  // Identifiers expected in the JSON records of the first and the second run; empty when the work
  // line carries none.
  std::string first_id, second_id;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TwinRunCase;
// failures then show the case name.
void PrintTo(const TwinRunCase &c, std::ostream *os) { *os << c.name; }

// The kernel a run says it uses.
std::string kernel_of(const std::string &out) {
  const std::string using_kernel = "Using GPU kernel \"";
  size_t at = out.find(using_kernel);
  if (at == std::string::npos) return "(no kernel line)";
  // Steps past the opening quote, so that the next search meets the closing one.
  at += using_kernel.size();
  return out.substr(at, out.find('"', at) - at);
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // Moves on by one character, not by the length of the match, so overlapping matches count too:
  // "aa" is in "aaa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

class TwinAssignmentRuns : public testing::TestWithParam<TwinRunCase> {};

TEST_P(TwinAssignmentRuns, EachLineRunsOnceWithItsOwnIdentifier) {
  const TwinRunCase &c = GetParam();
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", c.work);
  time_t before = time(nullptr);
  ProgramRun r = run_program({});
  time_t after = time(nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The line end is part of the pattern, so that a longer number such as bit_max=380 can't match.
  EXPECT_EQ(count_of(r.out, "got assignment: exp=60000991 bit_min=37 bit_max=38\n"), 2u) << r.out;
  EXPECT_EQ(r.out.find("assignment not found"), std::string::npos) << r.out;
  EXPECT_EQ(read_file("worktodo.ini"), "");

  // The same range twice: the same lines, in the same order, twice.
  const std::string kernel = kernel_of(r.out);
  // Both factors have the form 2kp+1 with p = 60000991: k = 1353 gives 162362681647 and k = 1469
  // gives 176282911559. No identifier appears in these lines, so one list serves both runs and all
  // cases.
  const std::vector<std::string> range = {
      "M60000991 has a factor: 162362681647",
      "M60000991 has a factor: 176282911559",
      "found 2 factor(s) for M60000991 from 2^37 to 2^38 [tovrik " VERSION_STRING " " + kernel +
          "]",
  };
  std::vector<std::string> expected = range;
  // Copies from range, as insert() must not be given iterators into the vector it grows.
  expected.insert(expected.end(), range.begin(), range.end());
  EXPECT_EQ(json_lines_of(read_file("results.txt")), expected);

  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  // Must end the test on a mismatch, since lines[0] and lines[1] are read next.
  ASSERT_EQ(lines.size(), 2u) << read_file("results.json.txt");
  const std::vector<std::string> factors = {"162362681647", "176282911559"};
  check_json_line(lines[0], {60000991, 37, 38, true, true, factors, kernel, c.first_id, "", ""},
                  before, after);
  check_json_line(lines[1], {60000991, 37, 38, true, true, factors, kernel, c.second_id, "", ""},
                  before, after);
}

// In the last two cases the work lines are identical, so dropping both after the first run would
// leave one "got assignment" line instead of two.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwinAssignmentRuns,
    testing::Values(TwinRunCase{"other_identifiers",
                                "Factor=AAAA1111,60000991,37,38\nFactor=BBBB2222,60000991,37,38\n",
                                "AAAA1111", "BBBB2222"},
                    TwinRunCase{"same_identifier",
                                "Factor=AAAA1111,60000991,37,38\nFactor=AAAA1111,60000991,37,38\n",
                                "AAAA1111", "AAAA1111"},
                    TwinRunCase{"no_identifiers", "Factor=60000991,37,38\nFactor=60000991,37,38\n",
                                "", ""}),
    [](const testing::TestParamInfo<TwinRunCase> &info) { return std::string(info.param.name); });
