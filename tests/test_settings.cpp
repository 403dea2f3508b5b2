#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "host/files/settings.h"
#include "tests/test_support.h"

namespace {

const char *const kDefaultReport =
    "\nRuntime options\n"
    "  SievePrimes               25000\n"
    "  SievePrimesAdjust         0\n"
    "  NumStreams                3\n"
    "  CPUStreams                3\n"
    "  GridSize                  3\n"
    "  WorkFile                  worktodo.ini\n"
    "  Checkpoints               enabled\n"
    "  Stages                    enabled\n"
    "  StopAfterFactor           bitlevel\n"
    "  PrintMode                 full\n"
    "  AllowSleep                no\n";

struct Read {
  mystuff_t m;
  std::string out;
};

Read read_with(const std::string *content) {
  ScratchDir dir;
  if (content) write_file("tovrik.ini", *content);
  Read r;
  memset(&r.m, 0x55, sizeof r.m);
  r.out = capture_stdout([&] { read_settings(&r.m); });
  return r;
}

Read read_with(const std::string &content) { return read_with(&content); }

const std::string kAllDefaults =
    "SievePrimes=25000\nSievePrimesAdjust=0\nNumStreams=3\nCPUStreams=3\nGridSize=3\n"
    "WorkFile=worktodo.ini\nCheckpoints=1\nStages=1\nStopAfterFactor=1\nPrintMode=0\n"
    "AllowSleep=0\n";

}  // namespace

TEST(Settings, ExampleFileGivesDefaultsWithoutWarnings) {
  Read r = read_with(kAllDefaults);
  EXPECT_EQ(r.out, kDefaultReport);
  EXPECT_EQ(r.m.sieve_primes, 25000);
  EXPECT_EQ(r.m.sieve_primes_adjust, 0);
  EXPECT_EQ(r.m.num_streams, 3);
  EXPECT_EQ(r.m.cpu_streams, 3);
  EXPECT_EQ(r.m.threads_per_grid_max, 1048576);
  EXPECT_STREQ(r.m.workfile, "worktodo.ini");
  EXPECT_EQ(r.m.checkpoints, 1);
  EXPECT_EQ(r.m.stages, 1);
  EXPECT_EQ(r.m.stop_after_factor, 1);
  EXPECT_EQ(r.m.printmode, 0);
  EXPECT_EQ(r.m.allowsleep, 0);
}

TEST(Settings, NoFileGivesElevenWarningsAndDefaults) {
  Read r = read_with(nullptr);
  EXPECT_EQ(r.out,
            "\nRuntime options\n"
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n"
            "  SievePrimes               25000\n"
            "WARNING: Cannot read SievePrimesAdjust from tovrik.ini, using default value (0)\n"
            "  SievePrimesAdjust         0\n"
            "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n"
            "  NumStreams                3\n"
            "WARNING: Cannot read CPUStreams from tovrik.ini, using default value (3)\n"
            "  CPUStreams                3\n"
            "WARNING: Cannot read GridSize from tovrik.ini, using default value (3)\n"
            "  GridSize                  3\n"
            "WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n"
            "  WorkFile                  worktodo.ini\n"
            "WARNING: Cannot read Checkpoints from tovrik.ini, enabled by default\n"
            "  Checkpoints               enabled\n"
            "WARNING: Cannot read Stages from tovrik.ini, enabled by default\n"
            "  Stages                    enabled\n"
            "WARNING: Cannot read StopAfterFactor from tovrik.ini, set to 1 by default\n"
            "  StopAfterFactor           bitlevel\n"
            "WARNING: Cannot read PrintMode from tovrik.ini, set to 0 by default\n"
            "  PrintMode                 full\n"
            "WARNING: Cannot read AllowSleep from tovrik.ini, set to 0 by default\n"
            "  AllowSleep                no\n");
  EXPECT_STREQ(r.m.workfile, "worktodo.ini");
  EXPECT_EQ(r.m.threads_per_grid_max, 1048576);
}

// One row per line of the table of settings lines: the lines replacing the
// key's line in the example file, the warning expected (empty for none),
// the report line and the stored value.
struct SettingsCase {
  const char *key;          // the example line that is replaced
  const char *lines;
  const char *warning;
  const char *report;
  int mystuff_t::*field;
  int value;
};

void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.lines; }

class SettingsLines : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsLines, Effect) {
  const SettingsCase &c = GetParam();
  std::string content;
  size_t pos = 0;
  // The example file with the key's own line replaced by the case's lines.
  while (pos < kAllDefaults.size()) {
    size_t end = kAllDefaults.find('\n', pos);
    std::string line = kAllDefaults.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(std::string(c.key) + "=", 0) == 0) content += c.lines;
    else content += line + "\n";
  }
  Read r = read_with(content);
  std::string expected = kDefaultReport;
  std::string report_key = std::string("  ") + c.key;
  size_t at = expected.find(report_key + " ");
  ASSERT_NE(at, std::string::npos);
  size_t line_end = expected.find('\n', at);
  expected.replace(at, line_end + 1 - at, std::string(c.warning) + c.report);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.m.*(c.field), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    TableOfLines, SettingsLines,
    testing::Values(
        // After the 11 characters of "SievePrimes" comes "A", not "=".
        SettingsCase{"SievePrimes", "SievePrimesAdjust=0\n",
                     "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
                     "  SievePrimes               25000\n", &mystuff_t::sieve_primes, 25000},
        SettingsCase{"SievePrimes", "SievePrimes = 5000\n",
                     "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
                     "  SievePrimes               25000\n", &mystuff_t::sieve_primes, 25000},
        SettingsCase{"SievePrimes", "SievePrimes=abc\nSievePrimes=5000\n", "",
                     "  SievePrimes               5000\n", &mystuff_t::sieve_primes, 5000},
        SettingsCase{"SievePrimes", "SievePrimes=2000\nSievePrimes=5000\n", "",
                     "  SievePrimes               2000\n", &mystuff_t::sieve_primes, 2000},
        SettingsCase{"SievePrimes", "SievePrimes=100\n",
                     "WARNING: Read SievePrimes=100 from tovrik.ini, using min value (250)\n",
                     "  SievePrimes               250\n", &mystuff_t::sieve_primes, 250},
        SettingsCase{"SievePrimes", "SievePrimes=300000\n",
                     "WARNING: Read SievePrimes=300000 from tovrik.ini, using max value (200000)\n",
                     "  SievePrimes               200000\n", &mystuff_t::sieve_primes, 200000},
        SettingsCase{"SievePrimes", "SievePrimes=99999999999\n",
                     "WARNING: Read SievePrimes=2147483647 from tovrik.ini, using max value (200000)\n",
                     "  SievePrimes               200000\n", &mystuff_t::sieve_primes, 200000},
        SettingsCase{"NumStreams", "NumStreams=4 streams\n", "", "  NumStreams                4\n",
                     &mystuff_t::num_streams, 4},
        SettingsCase{"NumStreams", "NumStreams= 4\n", "", "  NumStreams                4\n",
                     &mystuff_t::num_streams, 4},
        SettingsCase{"NumStreams", "NumStreams=0\n",
                     "WARNING: Read NumStreams=0 from tovrik.ini, using min value (1)\n",
                     "  NumStreams                1\n", &mystuff_t::num_streams, 1},
        SettingsCase{"NumStreams", "NumStreams=-2\n",
                     "WARNING: Read NumStreams=-2 from tovrik.ini, using min value (1)\n",
                     "  NumStreams                1\n", &mystuff_t::num_streams, 1},
        SettingsCase{"NumStreams", "NumStreams=11\n",
                     "WARNING: Read NumStreams=11 from tovrik.ini, using max value (10)\n",
                     "  NumStreams                10\n", &mystuff_t::num_streams, 10},
        SettingsCase{"NumStreams", "numstreams=4\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &mystuff_t::num_streams, 3},
        SettingsCase{"CPUStreams", "CPUStreams=6\n",
                     "WARNING: Read CPUStreams=6 from tovrik.ini, using max value (5)\n",
                     "  CPUStreams                5\n", &mystuff_t::cpu_streams, 5},
        SettingsCase{"GridSize", "GridSize=7\n",
                     "WARNING: Read GridSize=7 from tovrik.ini, using max value (3)\n",
                     "  GridSize                  3\n", &mystuff_t::threads_per_grid_max, 1048576},
        SettingsCase{"GridSize", "GridSize=-1\n",
                     "WARNING: Read GridSize=-1 from tovrik.ini, using min value (0)\n",
                     "  GridSize                  0\n", &mystuff_t::threads_per_grid_max, 131072},
        SettingsCase{"GridSize", "GridSize=1\n", "", "  GridSize                  1\n",
                     &mystuff_t::threads_per_grid_max, 262144},
        SettingsCase{"GridSize", "GridSize=2\n", "", "  GridSize                  2\n",
                     &mystuff_t::threads_per_grid_max, 524288},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=2\n",
                     "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n",
                     "  SievePrimesAdjust         0\n", &mystuff_t::sieve_primes_adjust, 0},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=1\n", "",
                     "  SievePrimesAdjust         1\n", &mystuff_t::sieve_primes_adjust, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=5\n",
                     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &mystuff_t::stop_after_factor, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=-1\n",
                     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &mystuff_t::stop_after_factor, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=0\n", "",
                     "  StopAfterFactor           disabled\n", &mystuff_t::stop_after_factor, 0},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=2\n", "",
                     "  StopAfterFactor           class\n", &mystuff_t::stop_after_factor, 2},
        SettingsCase{"Checkpoints", "Checkpoints=2\n",
                     "WARNING: Checkpoints must be 0 or 1, enabled by default\n",
                     "  Checkpoints               enabled\n", &mystuff_t::checkpoints, 1},
        SettingsCase{"Checkpoints", "Checkpoints=0\n", "", "  Checkpoints               disabled\n",
                     &mystuff_t::checkpoints, 0},
        SettingsCase{"Stages", "Stages=3\n", "WARNING: Stages must be 0 or 1, enabled by default\n",
                     "  Stages                    enabled\n", &mystuff_t::stages, 1},
        SettingsCase{"Stages", "Stages=0\n", "", "  Stages                    disabled\n",
                     &mystuff_t::stages, 0},
        SettingsCase{"PrintMode", "PrintMode=1\n", "", "  PrintMode                 compact\n",
                     &mystuff_t::printmode, 1},
        SettingsCase{"PrintMode", "PrintMode=9\n",
                     "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
                     "  PrintMode                 full\n", &mystuff_t::printmode, 0},
        SettingsCase{"AllowSleep", "AllowSleep=1\n", "", "  AllowSleep                yes\n",
                     &mystuff_t::allowsleep, 1},
        SettingsCase{"AllowSleep", "AllowSleep=x\n",
                     "WARNING: Cannot read AllowSleep from tovrik.ini, set to 0 by default\n",
                     "  AllowSleep                no\n", &mystuff_t::allowsleep, 0},
        SettingsCase{"AllowSleep", "AllowSleep=-3\n",
                     "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n",
                     "  AllowSleep                no\n", &mystuff_t::allowsleep, 0}));

TEST(SettingsWorkFile, FirstWordOnly) {
  Read r = read_with("WorkFile=my work.txt\n");
  EXPECT_STREQ(r.m.workfile, "my");
  EXPECT_NE(r.out.find("  WorkFile                  my\n"), std::string::npos);
}

TEST(SettingsWorkFile, WordCutToFiftyCharacters) {
  std::string word(60, 'w');
  Read r = read_with("WorkFile=" + word + "\n");
  EXPECT_EQ(std::string(r.m.workfile), std::string(50, 'w'));
}

TEST(SettingsWorkFile, ExactlyFiftyCharactersKeptWhole) {
  std::string word = std::string(46, 'a') + ".ini";
  Read r = read_with("WorkFile=" + word + "\n");
  EXPECT_EQ(std::string(r.m.workfile), word);
}

TEST(SettingsWorkFile, EmptyValueSkippedForALaterLine) {
  Read r = read_with("WorkFile=\nWorkFile=second.txt\n");
  EXPECT_STREQ(r.m.workfile, "second.txt");
}

TEST(SettingsPieces, LongLineIsReadInPiecesOfNinetyNine) {
  // A 99-character comment followed by "NumStreams=5" on the same line: the
  // second piece begins with the key and counts as a line of its own.
  std::string line = std::string(99, '#') + "NumStreams=5\n";
  Read r = read_with(line);
  EXPECT_EQ(r.m.num_streams, 5);
  // A key that starts inside the first piece is not at a piece's start.
  Read r2 = read_with(std::string(98, '#') + "NumStreams=5\n");
  EXPECT_EQ(r2.m.num_streams, 3);
}
