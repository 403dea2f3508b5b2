// Whole runs of the built program (label e2e) in which the end of a range
// is cut short: killed at each step, or stopped by a results file or a
// temporary work file that cannot be written. After the cause is gone, the
// next start must leave every results file with each line exactly once:
// the lines of an uninterrupted run of the same work file, in their order
// (results.json.txt's timestamps aside).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const char kSettings[] = "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n";
// Two factors (2880145777 in class 24, 3240163999 in class 27), then none.
const char kWork[] = "Factor=N/A,60003037,31,32\nFactor=60000991,36,37\n";

// results.json.txt without its timestamps, which differ from run to run.
std::string without_timestamps(const std::string &json) {
  return std::regex_replace(json, std::regex("\"timestamp\": \"[^\"]*\""), "\"timestamp\": \"\"");
}

struct recorded {
  std::string results, json;
};

// The results files of an uninterrupted run of kWork, in a folder of its own.
const recorded &uninterrupted() {
  static const recorded once = [] {
    ScratchDir dir;
    write_file("tovrik.ini", kSettings);
    write_file("worktodo.ini", kWork);
    ProgramRun r = run_program({});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return recorded{read_file("results.txt"), without_timestamps(read_file("results.json.txt"))};
  }();
  return once;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start) + " (no line end)");
  return lines;
}

// Line by line, so that a line written twice or lost shows as such.
void expect_each_line_once(const std::string &out) {
  const recorded &want = uninterrupted();
  ASSERT_EQ(lines_of(want.results).size(), 4u) << want.results;
  ASSERT_EQ(lines_of(want.json).size(), 2u) << want.json;
  EXPECT_EQ(lines_of(read_file("results.txt")), lines_of(want.results)) << out;
  EXPECT_EQ(lines_of(without_timestamps(read_file("results.json.txt"))), lines_of(want.json))
      << out;
  EXPECT_EQ(read_file("worktodo.ini"), "");
  // Nothing of the ranges' records is left.
  std::vector<std::string> left;
  DIR *d = opendir(".");
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string name = e->d_name;
    if (name.find(".ckp") != std::string::npos || name.rfind("__worktodo__", 0) == 0) {
      left.push_back(name);
    }
  }
  closedir(d);
  EXPECT_EQ(left, std::vector<std::string>{});
}

std::string tail_of(const std::string &text, size_t n = 600) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

const char kAlreadyRecorded[] =
    "M60003037 from 2^31 to 2^32 is recorded in \"results.txt\" and \"results.json.txt\" already: "
    "nothing is run or recorded again\n";

struct KillCase {
  const char *step;
  // What the results files hold at the kill.
  int results_lines, json_lines;
  // A line the next start shows, "" for none.
  const char *resumed;
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.step; }

class KilledAtAStep : public testing::TestWithParam<KillCase> {};

}  // namespace

// The program kills itself (SIGKILL) at the step; the next start finishes
// the range from its record without writing any line a second time.
TEST_P(KilledAtAStep, NextStartWritesEachLineOnce) {
  const KillCase &c = GetParam();
  uninterrupted();
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", kWork);
  ProgramRun killed = run_program({}, {std::string("TOVRIK_KILL_AT=") + c.step});
  EXPECT_EQ(killed.exit_code, 128 + 9) << tail_of(killed.out);
  EXPECT_EQ(lines_of(read_file("results.txt")).size(), (size_t)c.results_lines)
      << read_file("results.txt");
  EXPECT_EQ(lines_of(read_file("results.json.txt")).size(), (size_t)c.json_lines);

  ProgramRun again = run_program({});
  EXPECT_EQ(again.exit_code, 0) << tail_of(again.out);
  if (*c.resumed != '\0') {
    EXPECT_NE(again.out.find(c.resumed), std::string::npos) << again.out;
  }
  expect_each_line_once(again.out);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledAtAStep,
    testing::Values(
        KillCase{"factor_line", 1, 0, "found a valid checkpoint file!"},
        KillCase{"summary:results.txt", 3, 0, "found a valid checkpoint file!"},
        KillCase{"summary:results.json.txt", 3, 1, kAlreadyRecorded},
        KillCase{"rewrite", 3, 1, kAlreadyRecorded},
        KillCase{"rewritten", 3, 1,
                 "removed \"M60003037.ckp\" and its side file: M60003037 from 2^31 to 2^32 is "
                 "recorded and no longer in the work file\n"}),
    [](const testing::TestParamInfo<KillCase> &info) {
      std::string name = info.param.step;
      for (char &ch : name) {
        if (ch == ':' || ch == '.') ch = '_';
      }
      return name;
    });

// Twin lines of one range under two identifiers, killed after the first
// one's rewrite and before its record went: the record names the line that
// ran, so the twin is not taken for it. The twin runs, and each line's
// results are in each file once, with its own identifier.
TEST(ExactlyOnce, KilledAfterTheRewriteOfATwin) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", "Factor=AAAA1111,60003037,31,32\nFactor=BBBB2222,60003037,31,32\n");
  ProgramRun killed = run_program({}, {"TOVRIK_KILL_AT=rewritten"});
  EXPECT_EQ(killed.exit_code, 128 + 9) << tail_of(killed.out);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=BBBB2222,60003037,31,32\n");
  ProgramRun again = run_program({});
  EXPECT_EQ(again.exit_code, 0) << tail_of(again.out);
  EXPECT_EQ(again.out.find("already"), std::string::npos) << again.out;
  const std::vector<std::string> range = {
      "M60003037 has a factor: 2880145777", "M60003037 has a factor: 3240163999",
      "found 2 factor(s) for M60003037 from 2^31 to 2^32 [tovrik " VERSION_STRING " " +
          native_choice(31, 32) + "]"};
  std::vector<std::string> twice = range;
  twice.insert(twice.end(), range.begin(), range.end());
  EXPECT_EQ(lines_of(read_file("results.txt")), twice);
  std::vector<std::string> json = lines_of(read_file("results.json.txt"));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_NE(json[0].find("\"aid\": \"AAAA1111\""), std::string::npos) << json[0];
  EXPECT_NE(json[1].find("\"aid\": \"BBBB2222\""), std::string::npos) << json[1];
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_FALSE(file_exists("M60003037.ckp"));
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
}

// A directory in a results file's place: the run ends with exit code 1 at
// the first line that file cannot take, the other file keeping what it got;
// once the directory is gone, the next start writes what is missing.
TEST(ExactlyOnce, DirectoryInPlaceOfAResultsFile) {
  for (const char *blocked : {"results.json.txt", "results.txt"}) {
    SCOPED_TRACE(blocked);
    uninterrupted();
    ScratchDir dir;
    write_file("tovrik.ini", kSettings);
    write_file("worktodo.ini", kWork);
    ASSERT_EQ(mkdir(blocked, 0755), 0);
    ProgramRun r = run_program({});
    EXPECT_EQ(r.exit_code, 1) << tail_of(r.out);
    EXPECT_NE(
        r.out.find(std::string("could not be recorded in \"") + blocked + "\": Is a directory\n"),
        std::string::npos)
        << tail_of(r.out);
    EXPECT_EQ(read_file("worktodo.ini"), kWork);
    ASSERT_EQ(rmdir(blocked), 0);

    ProgramRun again = run_program({});
    EXPECT_EQ(again.exit_code, 0) << tail_of(again.out);
    expect_each_line_once(again.out);
  }
}

// A directory at the temporary work file's name: the range is recorded but
// the work file cannot be rewritten, which is an error (exit code 1). The
// next start only finishes the rewrite: it runs and records nothing of
// that range again.
TEST(ExactlyOnce, BlockedWorkFileRewriteIsAnErrorAndTheNextStartFinishesIt) {
  uninterrupted();
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", kWork);
  ASSERT_EQ(mkdir("__worktodo__.tmp", 0755), 0);
  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 1) << tail_of(r.out);
  // The run's last line.
  const std::string error =
      "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n";
  EXPECT_EQ(tail_of(r.out, error.size()), error) << tail_of(r.out);
  EXPECT_EQ(read_file("worktodo.ini"), kWork);
  EXPECT_EQ(lines_of(read_file("results.txt")).size(), 3u);
  EXPECT_TRUE(file_exists("M60003037.ckp"));
  ASSERT_EQ(rmdir("__worktodo__.tmp"), 0);

  ProgramRun again = run_program({});
  EXPECT_EQ(again.exit_code, 0) << tail_of(again.out);
  size_t at = again.out.find(kAlreadyRecorded);
  EXPECT_NE(at, std::string::npos) << again.out;
  // No class of that range ran, no factor of it was shown again.
  EXPECT_EQ(again.out.find("M60003037 has a factor"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("got assignment: exp=60000991"),
            again.out.find("got assignment: exp=60000991", at));
  expect_each_line_once(again.out);
}
