// The built program, run in a scratch directory: exact output and exit code.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/test_support.h"

namespace {

// Starts the built executable with chosen arguments and compares its exit code and captured text
// with what is expected, mostly character for character. Each test makes its ScratchDir first,
// since the work file, the results file and the lock file are named relative to it, then runs the
// program and looks at what is left there. Tables of argument lists with their expected text feed
// the parameterized tests, so a new case is one more table entry. The timer and sleep reports hold
// measured numbers, so they are matched by regular expression instead. The usage text below is
// assembled at start-up because it contains the path the program is started by.
const std::string kUsage =
    "tovrik v0.17-Win !!!TEST!!! pelvo trial factoring of Mersenne numbers on NVIDIA GPUs\n"
    "Copyright (C) the tovrik developers.\n"
    "This program comes with ABSOLUTELY NO WARRANTY.\n"
    "It is free software: you may use, copy and share it.\n"
    "\n"
    "\n"
    "Usage: " +
    program_argv0() +
    " [options]\n"
    "  -h                     display this help and exit\n"
    "  --help                 display this help and exit\n"
    "  -v, --version          display the version line and exit\n"
    "  -d <device number>     specify the device number used by this program\n"
    "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n"
    "                         instead of parsing the worktodo file\n"
    "  -st                    run builtin selftest and exit\n"
    "\n"
    "options for debuging purposes\n"
    "  --timertest            run test of timer functions and exit\n"
    "  --sleeptest            run test of sleep functions and exit\n";

// The banner line every start-up begins with.
const std::string kVersionLine = "tovrik v0.17-Win !!!TEST!!! pelvo (64bit built)\n";

}  // namespace

TEST(Cli, Help) {
  ScratchDir dir;
  ProgramRun r = run_program({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kUsage);
}

// The assignment passes its checks (60 is below 64, the exponent is above 1000000), so the scan
// goes on to -h and no factoring starts. With a bad assignment the same trailing -h is not
// reached, as the 999983 case further down shows.
TEST(Cli, ValidTfThenHelpPrintsUsage) {
  ScratchDir dir;
  ProgramRun r = run_program({"-tf", "66362159", "60", "64", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kUsage);
}

// Help and version end the program at once, before any device or file is
// touched: exactly their text, exit code 0, no self-test, no results. The
// scan goes left to right, so the first of them wins and an assignment
// before it is only checked.
struct InfoCase {
  std::vector<std::string> args;
  std::string out;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of InfoCase. It names a failing case by its arguments; without it the struct would be printed as
// raw bytes.
void PrintTo(const InfoCase &c, std::ostream *os) {
  for (const auto &a : c.args) *os << a << " ";
}

class CliInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(CliInfo, ExactTextAndExitZero) {
  ScratchDir dir;
  // A valid assignment lies ready, so a program that went on past the option would have work to
  // do. The unchanged file and the absent results file below show that it did not.
  write_file("worktodo.ini", "Factor=60003037,31,32\n");
  ProgramRun r = run_program(GetParam().args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_FALSE(file_exists("results.txt"));
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=60003037,31,32\n");
}

// In the case "-d 1 -v -h", -d takes the 1 as its value, then -v comes before -h, so the version
// line is expected and not the usage text.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, CliInfo,
    testing::Values(InfoCase{{"--help"}, kUsage}, InfoCase{{"-v"}, kVersionLine},
                    InfoCase{{"--version"}, kVersionLine},
                    InfoCase{{"-tf", "66362159", "60", "64", "--version"}, kVersionLine},
                    InfoCase{{"-d", "1", "-v", "-h"}, kVersionLine},
                    InfoCase{{"--help", "--version"}, kUsage}, InfoCase{{"-h", "-v"}, kUsage}));

// Also the parameter type of CliRefusedWords, so both error suites share the PrintTo below.
struct ErrorCase {
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const ErrorCase &c, std::ostream *os) {
  for (const auto &a : c.args) *os << a << " ";
}

class CliErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CliErrors, ExactMessageAndExitOne) {
  ScratchDir dir;
  ProgramRun r = run_program(GetParam().args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_FALSE(file_exists("results.txt"));
}

// The numbers sit just past a limit. 4294967296 is 2^32, one more than 32 unsigned bits hold.
// Factors of M1000003 have the form 2*k*1000003+1, so for 2^85 k reaches about 2^(85-20.93) =
// 2^64.07, above 2^63.9; 2^84 would give about 2^63.07 and pass. In "-d --version" the second word
// is taken as the device number, so it fails to parse and no version is shown.
INSTANTIATE_TEST_SUITE_P(
    Messages, CliErrors,
    testing::Values(
        ErrorCase{{"-d"}, "ERROR: no device number specified for option \"-d\"\n"},
        ErrorCase{{"-d", "1x"}, "ERROR: can't parse <device number> for option \"-d\"\n"},
        ErrorCase{{"-d", "99999999999"}, "ERROR: can't parse <device number> for option \"-d\"\n"},
        ErrorCase{{"-tf", "66362159", "60"}, "ERROR: missing parameters for option \"-tf\"\n"},
        ErrorCase{{"-tf", "66362159x", "60", "64"},
                  "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
        ErrorCase{{"-tf", "-66362159", "60", "64"},
                  "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
        ErrorCase{{"-tf", "66362159", "sixty", "64"},
                  "ERROR: can't parse parameter <min> for option \"-tf\"\n"},
        ErrorCase{{"-tf", "66362159", "60", "4294967296"},
                  "ERROR: can't parse parameter <max> for option \"-tf\"\n"},
        ErrorCase{{"-tf", "66362159", "64", "60"},
                  "WARNING: bit_min >= bit_max doesn't make sense!\n"
                  "         Ignoring TF M66362159 from 2^64 to 2^60!\n"},
        ErrorCase{{"-tf", "1000003", "60", "85"},
                  "WARNING: k_max > 2^63.9 is not supported!\n"
                  "         Ignoring TF M1000003 from 2^60 to 2^85!\n"},
        // The error ends the scan before -h is reached.
        ErrorCase{{"-tf", "999983", "60", "64", "-h"},
                  "WARNING: exponents < 1000000 are not supported!\n"
                  "         Ignoring TF M999983 from 2^60 to 2^64!\n"},
        ErrorCase{{"-d", "--version"}, "ERROR: can't parse <device number> for option \"-d\"\n"},
        ErrorCase{{"-tf", "66362159", "64", "60", "--version"},
                  "WARNING: bit_min >= bit_max doesn't make sense!\n"
                  "         Ignoring TF M66362159 from 2^64 to 2^60!\n"}));

// Words that were once passed over: a mistyped option, a word too many for
// -tf, a second assignment, an assignment beside the full self-test. Each
// ends the program before the settings, the self-test or the work file,
// even with a valid work file waiting.
class CliRefusedWords : public testing::TestWithParam<ErrorCase> {};

TEST_P(CliRefusedWords, ExactMessageAndExitOne) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=60003037,31,32\n");
  ProgramRun r = run_program(GetParam().args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_FALSE(file_exists("results.txt"));
  EXPECT_FALSE(file_exists("tovrik.lock"));
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=60003037,31,32\n");
}

// After a complete -tf, the plain word "33" gets the message about the three parameters, while
// "--bogus" in the same place is reported as an unknown option. The -st and -tf pair is listed in
// both orders because the message must name -st first either way.
INSTANTIATE_TEST_SUITE_P(
    Messages, CliRefusedWords,
    testing::Values(ErrorCase{{"--bogus"}, "ERROR: unknown option \"--bogus\"\n"},
                    ErrorCase{{"-"}, "ERROR: unknown option \"-\"\n"},
                    ErrorCase{{""}, "ERROR: unknown option \"\"\n"},
                    ErrorCase{{"-x", "-h"}, "ERROR: unknown option \"-x\"\n"},
                    ErrorCase{{"worktodo.ini"}, "ERROR: unknown option \"worktodo.ini\"\n"},
                    ErrorCase{
                        {"-tf", "60003037", "31", "32", "33"},
                        "ERROR: unexpected \"33\" after the three parameters of option \"-tf\"\n"},
                    ErrorCase{{"-tf", "60003037", "31", "32", "--bogus"},
                              "ERROR: unknown option \"--bogus\"\n"},
                    ErrorCase{{"-tf", "60003037", "31", "32", "-tf", "60000991", "37", "38"},
                              "ERROR: option \"-tf\" given twice\n"},
                    ErrorCase{{"-st", "-tf", "60003037", "31", "32"},
                              "ERROR: options \"-st\" and \"-tf\" cannot be combined\n"},
                    ErrorCase{{"-tf", "60003037", "31", "32", "-st"},
                              "ERROR: options \"-st\" and \"-tf\" cannot be combined\n"}));

TEST(Cli, TimerTestReportShape) {
  ScratchDir dir;
  // The trailing -h must have no effect: regex_match has to cover the whole output, so usage text
  // after the report would fail the test.
  ProgramRun r = run_program({"--timertest", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  // Only the negative steps are pinned to a number: a clock seen running backwards fails the test,
  // while the other counts depend on the machine.
  std::regex shape(
      "checking timer functions\n"
      "  [0-9]+ time measurements within ten seconds\n"
      "  negative steps: 0\n"
      "  zero steps:     [0-9]+\n"
      "  positive steps: [0-9]+\n"
      "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
      "  biggest time step:             [0-9]+usec\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

TEST(Cli, SleepTestReportShape) {
  ScratchDir dir;
  ProgramRun r = run_program({"--sleeptest"});
  EXPECT_EQ(r.exit_code, 0);
  std::string expected_shape;
  // The labels are padded to six columns as the program prints them, and their order is the order
  // of the report lines.
  for (const char *s :
       {"  1000", "  2000", "  4000", "  8000", " 16000", " 32000", " 64000", "128000"}) {
    // At least six spaces or digits: 128000 just fills the field, and a longer time such as
    // 1000000 widens it and still matches. The measured times themselves are not judged.
    expected_shape += std::string("my_usleep\\(") + s +
                      "\\): t_min = [ 0-9]{6,}us, t_max = [ 0-9]{6,}us, t_avg = [ 0-9]{6,}us\n";
  }
  EXPECT_TRUE(std::regex_match(r.out, std::regex(expected_shape))) << r.out;
}
