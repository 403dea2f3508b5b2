// Whole runs of the built program that must lose nothing. Results that
// cannot be recorded are not results: a range whose factor lines or summary
// did not reach results.txt stays in the work file with its checkpoint as it
// was, the run ends with an error, and the next start after the fix records
// everything. Another range's checkpoint survives a range of the same
// exponent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/files/checkpoint.h"
#include "tests/test_support.h"

namespace {

const char kSettings[] = "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n";
// The summary's tag, with the kernel the run says it uses.
std::string tag_of(const std::string &out) {
  const std::string using_kernel = "Using GPU kernel \"";
  size_t at = out.find(using_kernel);
  if (at == std::string::npos) return "(no kernel line)";
  at += using_kernel.size();
  return " [tovrik 0.17-Win !!!TEST!!! pelvo " + out.substr(at, out.find('"', at) - at) + "]\n";
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// A results file that cannot be opened (here a directory in its place): the
// first factor cannot be recorded, so the range ends at its class, neither
// this assignment nor the next one is touched, and the checkpoint keeps the
// class before it. After the fix the range resumes and every line is there.
TEST(NothingLost, FactorThatCannotBeRecordedKeepsTheAssignment) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  const std::string work = "Factor=N/A,60000991,37,38\nFactor=60000991,36,37\n";
  write_file("worktodo.ini", work);
  ASSERT_EQ(mkdir("results.txt", 0755), 0);

  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING: can't write to \"results.txt\", this line is not recorded there: "
                       "M60000991 has a factor: 162362681647\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ends_with(r.out,
                        "ERROR: the results of M60000991 from 2^37 to 2^38 could not be recorded "
                        "in \"results.txt\": Is a directory\n"))
      << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  // Nothing after the class of the factor ran.
  EXPECT_EQ(r.out.find("M60000991 has a factor: 176282911559"), std::string::npos);
  EXPECT_EQ(read_file("worktodo.ini"), work);
  int cls = -1, factors = -1;
  ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), 1);
  EXPECT_LT(cls, 1353);
  EXPECT_GT(cls, 1300);
  EXPECT_EQ(factors, 0);

  ASSERT_EQ(rmdir("results.txt"), 0);
  r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("found a valid checkpoint file!"), std::string::npos);
  EXPECT_EQ(read_file("results.txt"),
            std::string("M60000991 has a factor: 162362681647\n"
                        "M60000991 has a factor: 176282911559\n"
                        "found 2 factor(s) for M60000991 from 2^37 to 2^38") +
                tag_of(r.out) + "no factor for M60000991 from 2^36 to 2^37" + tag_of(r.out));
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

// A results file that is a device (a link to /dev/full): a range without
// factors loses only its summary, so its last checkpoint stays and the next
// start reports the range from it without running a class.
TEST(NothingLost, SummaryThatCannotBeRecordedKeepsTheCheckpoint) {
  SKIP_UNDER_WINE("a symbolic link to /dev/full is no full disk to a Windows program");
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  ASSERT_EQ(symlink("/dev/full", "results.txt"), 0);

  ProgramRun r = run_program({"-tf", "60000991", "36", "37"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(
      r.out.find("this line is not recorded there: no factor for M60000991 from 2^36 to 2^37"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ERROR: the results of M60000991 from 2^36 to 2^37 could not be recorded "
                       "in \"results.txt\": "),
            std::string::npos)
      << r.out;
  int cls = -1, factors = -1;
  ASSERT_EQ(load_checkpoint(60000991, 36, 37, &cls, &factors), 1);
  // The last class of the 960 that can hold factors.
  EXPECT_GT(cls, 4600);

  ASSERT_EQ(unlink("results.txt"), 0);
  r = run_program({"-tf", "60000991", "36", "37"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  last finished class was: " + std::to_string(cls) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("/4620 |"), std::string::npos) << "a class ran again";
  EXPECT_EQ(read_file("results.txt"),
            std::string("no factor for M60000991 from 2^36 to 2^37") + tag_of(r.out));
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

// The checkpoint of 51-52 at class 1500 belongs to a later line of the work
// file: running 31-32 first says so once, writes no checkpoint over it, and
// leaves it as it was.
TEST(NothingLost, CheckpointOfAnotherRangeIsKept) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", "Factor=60003037,31,32\n");
  save_checkpoint(60003037, 51, 52, 1500, 0);
  const std::string checkpoint = read_file("M60003037.ckp");

  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string warning =
      "WARNING: \"M60003037.ckp\" is the checkpoint of M60003037 from 2^51 to 2^52 (last "
      "finished class 1500), not of this range: it is kept, and this range runs without "
      "checkpoints\n";
  size_t at = r.out.find(warning);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos);
  EXPECT_NE(read_file("results.txt").find("for M60003037 from 2^31 to 2^32"), std::string::npos);
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_EQ(read_file("M60003037.ckp"), checkpoint);
}
