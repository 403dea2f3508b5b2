/*
 * Checks how the program's arguments become an action and a set of options. The two conversion
 * tests call the number parsers directly, row by row. The command-line tests go through parse(),
 * which builds an argv, runs the scan and hands back the returned action, the filled options and
 * the captured output. Output is compared exactly, so a stray message fails a test even when the
 * action is right.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/driver/cmdline.h"
#include "host/run/run_policy.h"
#include "tests/test_support.h"

namespace {

struct Parsed {
  int action;
  cmdline_options options;
  std::string out;
};

// Takes the words by value because it adds the program name at index 0 and needs writable buffers.
// An empty word still yields a valid pointer, to its terminating null.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovrik");
  // Collected only after the insertion, which shifts the strings and would leave earlier pointers
  // stale. No null pointer ends the array, so the scan has to stop by the count.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  Parsed p;
  p.out = capture_stdout(
      [&] { p.action = parse_command_line((int)argv.size(), argv.data(), &p.options); });
  return p;
}

}  // namespace

// Leading blanks and a sign are accepted, trailing characters are not, and only decimal counts. An
// empty text converts to 0 while a lone blank fails. Both ends of the 32-bit range are tried with
// their first neighbour outside.
TEST(OptionInt, Conversions) {
  const struct {
    const char *text;
    int ok, value;
  } cases[] = {{"0", 1, 0},
               {"", 1, 0},
               {" 7", 1, 7},
               {"-3", 1, -3},
               {"+4", 1, 4},
               {"1x", 0, 0},
               {"7 ", 0, 0},
               {" ", 0, 0},
               {"2147483647", 1, 2147483647},
               {"2147483648", 0, 0},
               {"-2147483648", 1, INT32_MIN},
               {"-2147483649", 0, 0},
               {"99999999999", 0, 0},
               {"0x10", 0, 0}};
  for (const auto &c : cases) {
    // No row expects 12345, so a conversion that reports success without storing a value is
    // caught. After a failure the value is left unchecked.
    int v = 12345;
    EXPECT_EQ(parse_option_int(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// A negative number must be refused, not wrapped: -5 would otherwise become 4294967291. Likewise
// 4294967296 must not be cut down to 0. Minus zero is still zero and passes.
TEST(OptionUint, Conversions) {
  const struct {
    const char *text;
    int ok;
    unsigned int value;
  } cases[] = {{"66362159", 1, 66362159u},
               {"4294967295", 1, 4294967295u},
               {"4294967296", 0, 0},
               {"+5", 1, 5},
               {"-0", 1, 0},
               {"-5", 0, 0},
               {"", 1, 0},
               {"12a", 0, 0}};
  for (const auto &c : cases) {
    unsigned int v = 12345;
    EXPECT_EQ(parse_option_uint(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(CommandLine, Defaults) {
  Parsed p = parse({});
  EXPECT_EQ(p.action, CMDLINE_RUN);
  EXPECT_EQ(p.options.device, 0);
  EXPECT_EQ(p.options.workfile_mode, 1);
  EXPECT_EQ(p.options.mode, RUN_NORMAL);
  EXPECT_EQ(p.out, "");
}

// The second -d also shows that the scan resumes right after the three parameters of -tf, which
// switches workfile_mode from its default 1 to 0.
TEST(CommandLine, LaterDeviceReplacesEarlierOne) {
  Parsed p = parse({"-d", "1", "-tf", "66362159", "60", "64", "-d", "2"});
  EXPECT_EQ(p.action, CMDLINE_RUN);
  EXPECT_EQ(p.options.device, 2);
  EXPECT_EQ(p.options.workfile_mode, 0);
  EXPECT_EQ(p.options.exp, 66362159u);
  EXPECT_EQ(p.options.bit_min, 60);
  EXPECT_EQ(p.options.bit_max, 64);
  EXPECT_EQ(p.out, "");
}

TEST(CommandLine, SelfTestAloneAndBesideADevice) {
  for (const auto &args : std::vector<std::vector<std::string>>{{"-st"}, {"-d", "1", "-st"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.action, CMDLINE_RUN);
    EXPECT_EQ(p.options.mode, RUN_SELFTEST_FULL);
    EXPECT_EQ(p.options.workfile_mode, 1);
    EXPECT_EQ(p.out, "");
  }
}

TEST(CommandLine, LeftmostImmediateOptionWins) {
  EXPECT_EQ(parse({"--sleeptest", "-h", "--timertest"}).action, CMDLINE_SLEEPTEST);
  EXPECT_EQ(parse({"-d", "1", "--timertest", "-h"}).action, CMDLINE_TIMERTEST);
  // An error left of -h has already ended the scan; one to its right is
  // never seen.
  EXPECT_EQ(parse({"-d", "x", "-h"}).action, CMDLINE_ERROR);
  EXPECT_EQ(parse({"-h", "-d", "x"}).action, CMDLINE_HELP);
  EXPECT_EQ(parse({"-x", "--timertest"}).action, CMDLINE_ERROR);
  // Both --bogus and -tf beside -st would be errors if scanned; the empty output shows that
  // neither was.
  Parsed help = parse({"--help", "--bogus", "-tf", "66362159", "60", "64", "-st"});
  EXPECT_EQ(help.action, CMDLINE_HELP);
  EXPECT_EQ(help.out, "");
  // The value of -d is skipped even when it looks like an option.
  Parsed p = parse({"-d", "-h"});
  EXPECT_EQ(p.action, CMDLINE_ERROR);
}

// Words the scan must not pass over: each ends it with one ERROR line that
// names the word, and nothing to its right is looked at.
struct BadLine {
  std::vector<std::string> args;
  const char *out;
};

// After a complete -tf, a surplus number, even -5, or an empty word gets the "unexpected" message;
// once -d 1 stands between, 65 is merely an unknown option. Repeats and conflicts are reported
// before parameters are read, so a bare trailing -tf gives the same error as a complete one.
TEST(CommandLine, WordsThatAreNoOptionAreErrors) {
  const BadLine cases[] = {
      {{"--bogus"}, "ERROR: unknown option \"--bogus\"\n"},
      {{"-"}, "ERROR: unknown option \"-\"\n"},
      {{""}, "ERROR: unknown option \"\"\n"},
      {{"--Help"}, "ERROR: unknown option \"--Help\"\n"},
      {{"-tf66362159"}, "ERROR: unknown option \"-tf66362159\"\n"},
      {{"66362159"}, "ERROR: unknown option \"66362159\"\n"},
      {{"-x", "-h"}, "ERROR: unknown option \"-x\"\n"},
      {{"-st", "--bogus", "-tf"}, "ERROR: unknown option \"--bogus\"\n"},
      {{"-d", "1", "2"}, "ERROR: unknown option \"2\"\n"},
      {{"-tf", "66362159", "60", "64", "65"},
       "ERROR: unexpected \"65\" after the three parameters of option \"-tf\"\n"},
      {{"-tf", "66362159", "60", "64", "-5", "-h"},
       "ERROR: unexpected \"-5\" after the three parameters of option \"-tf\"\n"},
      {{"-tf", "66362159", "60", "64", ""},
       "ERROR: unexpected \"\" after the three parameters of option \"-tf\"\n"},
      // A word meant as an option is one, wherever it stands.
      {{"-tf", "66362159", "60", "64", "--bogus"}, "ERROR: unknown option \"--bogus\"\n"},
      {{"-tf", "66362159", "60", "64", "-d", "1", "65"}, "ERROR: unknown option \"65\"\n"},
      {{"-tf", "66362159", "60", "64", "-tf", "1000003", "60", "61"},
       "ERROR: option \"-tf\" given twice\n"},
      {{"-tf", "66362159", "60", "64", "-d", "1", "-tf"}, "ERROR: option \"-tf\" given twice\n"},
      {{"-st", "-tf", "66362159", "60", "64"},
       "ERROR: options \"-st\" and \"-tf\" cannot be combined\n"},
      {{"-tf", "66362159", "60", "64", "-st", "-h"},
       "ERROR: options \"-st\" and \"-tf\" cannot be combined\n"},
      {{"-st", "-d", "1", "-tf"}, "ERROR: options \"-st\" and \"-tf\" cannot be combined\n"},
      // The first -tf is checked before the second is seen.
      {{"-tf", "66362160", "60", "64", "-tf", "66362159", "60", "64"},
       "WARNING: exponent is not prime!\n"
       "         Ignoring TF M66362160 from 2^60 to 2^64!\n"},
  };
  for (const auto &c : cases) {
    // Brackets keep word boundaries and empty words visible in a failure message: an empty word
    // prints as [].
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "]";
    Parsed p = parse(c.args);
    EXPECT_EQ(p.action, CMDLINE_ERROR) << shown;
    EXPECT_EQ(p.out, c.out) << shown;
  }
}

TEST(CommandLine, ValidTfThenHelp) {
  Parsed p = parse({"-tf", "66362159", "60", "64", "-h"});
  EXPECT_EQ(p.action, CMDLINE_HELP);
  EXPECT_EQ(p.out, "");
  // The exponent is even, so it fails the prime check as soon as -tf is read, and the -h behind it
  // is not reached.
  Parsed bad = parse({"-tf", "66362160", "60", "64", "-h"});
  EXPECT_EQ(bad.action, CMDLINE_ERROR);
  EXPECT_EQ(bad.out,
            "WARNING: exponent is not prime!\n"
            "         Ignoring TF M66362160 from 2^60 to 2^64!\n");
}
