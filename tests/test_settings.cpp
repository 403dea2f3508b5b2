/*
 * Runs the settings reader on tovrik.ini files and compares the text it prints and the values it
 * stores with what is expected. read_with does the shared work: it fills a settings struct with a
 * junk byte, writes the file (or none), reads it and hands back struct and output as a Read. Two
 * constants carry the normal case, kAllDefaults as the file and kDefaultReport as the printed
 * text. The table tests swap one key's lines in the file and the matching line in the report, then
 * compare the whole output, so a side effect on another key shows up.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "host/files/settings.h"
#include "tests/test_support.h"

namespace {

// The device sieve's keys, at the build's default.
#if SIEVE_ON_DEVICE_DEFAULT == 0
#define SIEVE_ON_DEVICE_REPORT "  SieveOnDevice             disabled\n"
#define SIEVE_ON_DEVICE_LINE "SieveOnDevice=0\n"
// The AWAY pair is the opposite of the build's default. The test that moves the keys off their
// defaults needs a value that differs from the default in either build.
#define SIEVE_ON_DEVICE_AWAY_REPORT "  SieveOnDevice             enabled\n"
#define SIEVE_ON_DEVICE_AWAY_LINE "SieveOnDevice=1\n"
#else
// This branch takes every default other than 0, but the tests also compare the stored field with
// the macro itself and compute 1 minus it, so the default has to be exactly 0 or 1.
#define SIEVE_ON_DEVICE_REPORT "  SieveOnDevice             enabled\n"
#define SIEVE_ON_DEVICE_LINE "SieveOnDevice=1\n"
#define SIEVE_ON_DEVICE_AWAY_REPORT "  SieveOnDevice             disabled\n"
#define SIEVE_ON_DEVICE_AWAY_LINE "SieveOnDevice=0\n"
#endif
// These are macros and not constants because the compiler joins adjacent string literals. That
// lets them be pasted into the middle of the longer literals below, where a const char * could not
// stand.
#define DEVICE_SIEVE_REPORT SIEVE_ON_DEVICE_REPORT "  DeviceSievePrimes         25000\n"
#define DEVICE_SIEVE_LINES SIEVE_ON_DEVICE_LINE "DeviceSievePrimes=25000\n"

// The CPU build's one key more: its line in the example file, at its
// default and away from it, and its report lines.
#ifdef TOVRIK_CPU_BUILD
#define CPU_KERNELS_LINE "CPUKernels=1\n"
// Off is the value away from the default here, used by the test that changes the keys together.
// The line for the file and the line for the report have to be changed as a pair.
#define CPU_KERNELS_OFF_LINE "CPUKernels=0\n"
#define CPU_KERNELS_REPORT "  CPUKernels                enabled\n"
#define CPU_KERNELS_OFF_REPORT "  CPUKernels                disabled\n"
#else
// The texts below paste these four names in without asking which build it is, so each name has to
// be defined in this branch as well.
#define CPU_KERNELS_LINE ""
#define CPU_KERNELS_OFF_LINE ""
#define CPU_KERNELS_REPORT ""
#define CPU_KERNELS_OFF_REPORT ""
#endif

// The exact output for a file that gives the keys their defaults, without a warning. Names start
// after two spaces and are padded to 26 columns, so "SievePrimes" is followed by 15 spaces and
// "SievePrimesAdjust" by 9. The table tests cut single lines out of this text and put others in,
// so each line must keep its key name and its line end.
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
    "  AllowSleep                no\n"
    "  JSONResults               enabled\n"
    "  V5UserID                  (not set)\n"
    "  ComputerID                (not set)\n" DEVICE_SIEVE_REPORT CPU_KERNELS_REPORT;

// What one read produced: the struct as the reader left it and the text it printed meanwhile.
// Tests look at both, since a right value can come with a wrong warning and the other way round.
struct Read {
  settings m;
  std::string out;
};

// A null pointer means that no tovrik.ini is written at all, which is a different case from an
// empty file. The result is returned by value, so it can still be examined after the scratch
// directory's scope has ended.
Read read_with(const std::string *content) {
  // The reader is given no path and the file is written under its bare name, so the scratch
  // directory has to be set up before the write and last until the read is over.
  ScratchDir dir;
  if (content) write_file("tovrik.ini", *content);
  Read r;
  // The junk fill makes a field that the reader forgets stand out: a four-byte int then holds
  // 0x55555555, which is no value the tests expect, while zeroed memory could pass for a valid 0.
  // Filling by memset also means that settings has to stay a plain struct; a member such as
  // std::string would be destroyed by it.
  memset(&r.m, 0x55, sizeof r.m);
  r.out = capture_stdout([&] { read_settings(&r.m); });
  return r;
}

// Lets tests pass a string literal or a temporary string. A literal converts to std::string and
// lands here, while nullptr goes to the pointer form above, because a plain pointer conversion is
// preferred to building a string.
Read read_with(const std::string &content) { return read_with(&content); }

// The example file, with one line per key in the order of the report. SettingsLines walks through
// it line by line and replaces the line of the key under test, so a key has to have a line here
// before it can have a row in those tables.
const std::string kAllDefaults =
    "SievePrimes=25000\nSievePrimesAdjust=0\nNumStreams=3\nCPUStreams=3\nGridSize=3\n"
    "WorkFile=worktodo.ini\nCheckpoints=1\nStages=1\nStopAfterFactor=1\nPrintMode=0\n"
    "AllowSleep=0\nJSONResults=1\nV5UserID=\nComputerID=\n" DEVICE_SIEVE_LINES CPU_KERNELS_LINE;

}  // namespace

// The base case for the tables below: they edit this file and this report, so if this test fails,
// their failures say little about the single keys.
TEST(Settings, ExampleFileGivesDefaultsWithoutWarnings) {
  Read r = read_with(kAllDefaults);
  EXPECT_EQ(r.out, kDefaultReport);
  EXPECT_EQ(r.m.sieve_primes, 25000);
  EXPECT_EQ(r.m.sieve_primes_adjust, 0);
  EXPECT_EQ(r.m.num_streams, 3);
  EXPECT_EQ(r.m.cpu_streams, 3);
  // The report shows the GridSize setting, 3, but the struct holds the number of threads it stands
  // for. The tests expect 131072 for 0 and twice as much for each step up: 262144, 524288 and
  // 1048576.
  EXPECT_EQ(r.m.threads_per_grid_max, 1048576);
  EXPECT_STREQ(r.m.workfile, "worktodo.ini");
  EXPECT_EQ(r.m.checkpoints, 1);
  EXPECT_EQ(r.m.stages, 1);
  EXPECT_EQ(r.m.stop_after_factor, 1);
  EXPECT_EQ(r.m.print_mode, 0);
  EXPECT_EQ(r.m.allow_sleep, 0);
  EXPECT_EQ(r.m.json_results, 1);
  EXPECT_STREQ(r.m.v5_user_id, "");
  EXPECT_STREQ(r.m.computer_id, "");
}

// An editor's byte-order mark before the first key must not cost that key;
// one anywhere else is part of the line (and the key then unreadable).
TEST(Settings, ByteOrderMarkBeforeTheFirstKeyIsSkipped) {
  // The first line of the example, SievePrimes=25000, is cut off up to and including its line end
  // and replaced by the marked line. SievePrimes=5000 is then the only line of its key, and a
  // reader that lost it would fall back to 25000 with a warning.
  Read r = read_with("\xEF\xBB\xBFSievePrimes=5000\n" +
                     kAllDefaults.substr(kAllDefaults.find('\n') + 1));
  std::string expected = kDefaultReport;
  // The blank after the name keeps the search from stopping at SievePrimesAdjust, and the two
  // blanks before it rule out DeviceSievePrimes.
  size_t at = expected.find("  SievePrimes ");
  // The length runs from the start of the line through its line end, hence the + 1; the new text
  // brings its own line end.
  expected.replace(at, expected.find('\n', at) + 1 - at, "  SievePrimes               5000\n");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.m.sieve_primes, 5000);

  // Here the mark stands at the start of the second line. That line no longer begins with the key,
  // so SievePrimes counts as unreadable. The file has just two lines, so other keys warn as well,
  // and the test searches for the one warning instead of comparing the whole output.
  r = read_with("SievePrimesAdjust=0\n\xEF\xBB\xBFSievePrimes=5000\n");
  EXPECT_EQ(r.m.sieve_primes, 25000);
  EXPECT_NE(r.out.find("WARNING: Cannot read SievePrimes from tovrik.ini"), std::string::npos);
}

// A settings "file" that is a FIFO would block every lookup, and a directory
// is no settings file: said once, then read as no file at all.
TEST(Settings, NotARegularFileIsReadAsNoFile) {
  // The output without a file is taken first, in a scratch directory of its own that is gone
  // before the loop makes another. It serves as the expected text for both kinds.
  Read none = read_with(nullptr);
  for (int kind = 0; kind < 2; kind++) {
    ScratchDir dir;
    if (kind == 0) {
      // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody
      // does here. A reader that opened it without checking its type would hang this test rather
      // than fail it.
      ASSERT_EQ(mkfifo("tovrik.ini", 0644), 0);
    }
    if (kind == 1) {
      ASSERT_EQ(mkdir("tovrik.ini", 0755), 0);
    }
    settings m;
    // read_with can only write a regular file, so this test repeats its steps by hand, junk fill
    // included.
    memset(&m, 0x55, sizeof m);
    std::string out = capture_stdout([&] { read_settings(&m); });
    // The error comes once and ahead of the blank line and the heading of the report. After it the
    // text has to match the read without a file to the letter, with the same warnings in the same
    // places.
    EXPECT_EQ(out, "ERROR: \"tovrik.ini\" is not a regular file\n" + none.out) << kind;
    EXPECT_EQ(m.sieve_primes, 25000);
  }
}

// Fixes the full text for a missing file, with each warning directly above the report line of its
// key. The eleven run from SievePrimes to AllowSleep. JSONResults, the two name keys, the device
// sieve's keys and CPUKernels take their defaults without a word. The wording depends on the key:
// numbers say "using default value (3)", choices say "enabled by default" or "set to 0 by
// default", and WorkFile has a sentence of its own.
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
            "  AllowSleep                no\n"
            "  JSONResults               enabled\n"
            "  V5UserID                  (not set)\n"
            "  ComputerID                (not set)\n" DEVICE_SIEVE_REPORT CPU_KERNELS_REPORT);
  EXPECT_STREQ(r.m.workfile, "worktodo.ini");
  EXPECT_EQ(r.m.json_results, 1);
  EXPECT_EQ(r.m.threads_per_grid_max, 1048576);
}

// One row per line of the table of settings lines: the lines replacing the
// key's line in the example file, the warning expected (empty for none),
// the report line and the stored value.
struct SettingsCase {
  // Has to match the name in the example file and in the report exactly. If no example line began
  // with it, the case's lines would never get into the file.
  const char *key;  // the example line that is replaced
  // Goes into the file as it stands, so every line in it brings its own line end. There may be
  // several lines, to test which one counts; an empty text removes the key from the file.
  const char *lines;
  // Put directly in front of the report line when the expected output is built, so a warning that
  // isn't empty has to end with a line end.
  const char *warning;
  const char *report;
  // A pointer to the member that the key fills, so that one test body can check any int field.
  // Keys stored as text, such as WorkFile, cannot be tested through this table for that reason.
  int settings::*field;
  // The stored value, which is not necessarily the one in the report: GridSize=1 is reported as 1
  // and stored as 262144.
  int value;
};

// GoogleTest calls this function by its name to show a parameter in its messages. Without it, a
// failing case would be shown as the raw bytes of the struct, mostly pointers, and one could not
// tell which row it was.
void PrintTo(const SettingsCase &c, std::ostream *os) {
  if (*c.lines != '\0')
    *os << c.lines;
  else
    *os << "(no " << c.key << " line)";
}

// Carries only the parameter. The tables below are separate instantiations of the one test body,
// and a failure is listed under the name of its table, such as NotWhole or MissingKeys.
class SettingsLines : public testing::TestWithParam<SettingsCase> {};

// Edits file and report in parallel: the key's line in the example file gives way to the case's
// lines, and the key's line in the default report gives way to the expected warning and report
// line. For CPUStreams=6 the expected text has the warning about the maximum of 5, then the line
// with 5, and is the default report everywhere else.
TEST_P(SettingsLines, Effect) {
  const SettingsCase &c = GetParam();
  std::string content;
  size_t pos = 0;
  // The example file with the key's own line replaced by the case's lines.
  while (pos < kAllDefaults.size()) {
    // The loop relies on the example text ending with a line end. Without one, find would return
    // npos for the last line, npos + 1 wraps round to 0, and the walk would start again from the
    // top without end.
    size_t end = kAllDefaults.find('\n', pos);
    std::string line = kAllDefaults.substr(pos, end - pos);
    pos = end + 1;
    // rfind with position 0 tests whether the line starts with the key. The "=" belongs to the
    // test: without it the key SievePrimes would also replace the line SievePrimesAdjust=0, and
    // the case would change two keys at once.
    if (line.rfind(std::string(c.key) + "=", 0) == 0)
      content += c.lines;
    else
      content += line + "\n";
  }
  Read r = read_with(content);
  std::string expected = kDefaultReport;
  std::string report_key = std::string("  ") + c.key;
  // The blank plays the part that "=" has in the file: it ends the name, so that SievePrimes is
  // not taken for the beginning of SievePrimesAdjust.
  size_t at = expected.find(report_key + " ");
  // This has to be an ASSERT, which leaves the test at once. With a key the report does not have,
  // the replace below would get npos as its position and throw.
  ASSERT_NE(at, std::string::npos);
  size_t line_end = expected.find('\n', at);
  expected.replace(at, line_end + 1 - at, std::string(c.warning) + c.report);
  // The whole output is compared, not just the edited line. A bad value of one key that made
  // another key warn, or moved a line, would fail here.
  EXPECT_EQ(r.out, expected);
  // Needed beside the text, since the report prints words or setting numbers where the struct
  // holds something else: "bitlevel" is stored as 1 and GridSize 0 as 131072.
  EXPECT_EQ(r.m.*(c.field), c.value);
}

// The basic rules, one or two rows each. A number out of range goes to the nearer bound
// (NumStreams=11 becomes 10), but a choice out of range goes to its default (StopAfterFactor=5
// becomes 1). The first readable line of a key wins: 2000 then 5000 gives 2000, while abc then
// 5000 gives 5000. Blanks are allowed after the "=" but not before it, and names are matched by
// case. A number too big for an int is cut to 2147483647 before the bounds are applied, which is
// why the warning names that value.
INSTANTIATE_TEST_SUITE_P(
    TableOfLines, SettingsLines,
    testing::Values(
        // After the 11 characters of "SievePrimes" comes "A", not "=".
        SettingsCase{
            "SievePrimes", "SievePrimesAdjust=0\n",
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
            "  SievePrimes               25000\n", &settings::sieve_primes, 25000},
        SettingsCase{
            "SievePrimes", "SievePrimes = 5000\n",
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
            "  SievePrimes               25000\n", &settings::sieve_primes, 25000},
        SettingsCase{"SievePrimes", "SievePrimes=abc\nSievePrimes=5000\n", "",
                     "  SievePrimes               5000\n", &settings::sieve_primes, 5000},
        SettingsCase{"SievePrimes", "SievePrimes=2000\nSievePrimes=5000\n", "",
                     "  SievePrimes               2000\n", &settings::sieve_primes, 2000},
        SettingsCase{"SievePrimes", "SievePrimes=100\n",
                     "WARNING: Read SievePrimes=100 from tovrik.ini, using min value (250)\n",
                     "  SievePrimes               250\n", &settings::sieve_primes, 250},
        SettingsCase{"SievePrimes", "SievePrimes=300000\n",
                     "WARNING: Read SievePrimes=300000 from tovrik.ini, using max value (200000)\n",
                     "  SievePrimes               200000\n", &settings::sieve_primes, 200000},
        SettingsCase{
            "SievePrimes", "SievePrimes=99999999999\n",
            "WARNING: Read SievePrimes=2147483647 from tovrik.ini, using max value (200000)\n",
            "  SievePrimes               200000\n", &settings::sieve_primes, 200000},
        // A word after the number makes it no number: the default, not 4.
        SettingsCase{"NumStreams", "NumStreams=4 streams\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams= 4\n", "", "  NumStreams                4\n",
                     &settings::num_streams, 4},
        SettingsCase{"NumStreams", "NumStreams=0\n",
                     "WARNING: Read NumStreams=0 from tovrik.ini, using min value (1)\n",
                     "  NumStreams                1\n", &settings::num_streams, 1},
        SettingsCase{"NumStreams", "NumStreams=-2\n",
                     "WARNING: Read NumStreams=-2 from tovrik.ini, using min value (1)\n",
                     "  NumStreams                1\n", &settings::num_streams, 1},
        SettingsCase{"NumStreams", "NumStreams=11\n",
                     "WARNING: Read NumStreams=11 from tovrik.ini, using max value (10)\n",
                     "  NumStreams                10\n", &settings::num_streams, 10},
        SettingsCase{"NumStreams", "numstreams=4\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"CPUStreams", "CPUStreams=6\n",
                     "WARNING: Read CPUStreams=6 from tovrik.ini, using max value (5)\n",
                     "  CPUStreams                5\n", &settings::cpu_streams, 5},
        SettingsCase{"GridSize", "GridSize=7\n",
                     "WARNING: Read GridSize=7 from tovrik.ini, using max value (3)\n",
                     "  GridSize                  3\n", &settings::threads_per_grid_max, 1048576},
        SettingsCase{"GridSize", "GridSize=-1\n",
                     "WARNING: Read GridSize=-1 from tovrik.ini, using min value (0)\n",
                     "  GridSize                  0\n", &settings::threads_per_grid_max, 131072},
        SettingsCase{"GridSize", "GridSize=1\n", "", "  GridSize                  1\n",
                     &settings::threads_per_grid_max, 262144},
        SettingsCase{"GridSize", "GridSize=2\n", "", "  GridSize                  2\n",
                     &settings::threads_per_grid_max, 524288},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=2\n",
                     "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n",
                     "  SievePrimesAdjust         0\n", &settings::sieve_primes_adjust, 0},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=1\n", "",
                     "  SievePrimesAdjust         1\n", &settings::sieve_primes_adjust, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=5\n",
                     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &settings::stop_after_factor, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=-1\n",
                     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &settings::stop_after_factor, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=0\n", "",
                     "  StopAfterFactor           disabled\n", &settings::stop_after_factor, 0},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=2\n", "",
                     "  StopAfterFactor           class\n", &settings::stop_after_factor, 2},
        SettingsCase{"Checkpoints", "Checkpoints=2\n",
                     "WARNING: Checkpoints must be 0 or 1, enabled by default\n",
                     "  Checkpoints               enabled\n", &settings::checkpoints, 1},
        SettingsCase{"Checkpoints", "Checkpoints=0\n", "", "  Checkpoints               disabled\n",
                     &settings::checkpoints, 0},
        SettingsCase{"Stages", "Stages=3\n", "WARNING: Stages must be 0 or 1, enabled by default\n",
                     "  Stages                    enabled\n", &settings::stages, 1},
        SettingsCase{"Stages", "Stages=0\n", "", "  Stages                    disabled\n",
                     &settings::stages, 0},
        SettingsCase{"PrintMode", "PrintMode=1\n", "", "  PrintMode                 compact\n",
                     &settings::print_mode, 1},
        SettingsCase{"PrintMode", "PrintMode=9\n",
                     "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
                     "  PrintMode                 full\n", &settings::print_mode, 0},
        SettingsCase{"AllowSleep", "AllowSleep=1\n", "", "  AllowSleep                yes\n",
                     &settings::allow_sleep, 1},
        SettingsCase{"AllowSleep", "AllowSleep=x\n",
                     "WARNING: Cannot read AllowSleep from tovrik.ini, set to 0 by default\n",
                     "  AllowSleep                no\n", &settings::allow_sleep, 0},
        SettingsCase{"AllowSleep", "AllowSleep=-3\n",
                     "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n",
                     "  AllowSleep                no\n", &settings::allow_sleep, 0},
        SettingsCase{"JSONResults", "JSONResults=0\n", "", "  JSONResults               disabled\n",
                     &settings::json_results, 0},
        // Only a missing line is quiet: one that cannot be read warns.
        SettingsCase{"JSONResults", "JSONResults=x\n",
                     "WARNING: Cannot read JSONResults from tovrik.ini, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1},
        SettingsCase{"JSONResults", "jsonresults=0\n",
                     "WARNING: Cannot read JSONResults from tovrik.ini, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1},
        SettingsCase{"JSONResults", "JSONResults=\n",
                     "WARNING: Cannot read JSONResults from tovrik.ini, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1},
        SettingsCase{"JSONResults", "JSONResults=2\n",
                     "WARNING: JSONResults must be 0 or 1, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1},
        SettingsCase{"JSONResults", "JSONResults=-1\n",
                     "WARNING: JSONResults must be 0 or 1, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1}));

// Each bound itself is kept without a warning, one step past it is
// clamped, and a choice outside its values or unreadable takes the default
// with the key's own texts.
INSTANTIATE_TEST_SUITE_P(
    BoundsAndChoices, SettingsLines,
    testing::Values(
        SettingsCase{"SievePrimes", "SievePrimes=250\n", "", "  SievePrimes               250\n",
                     &settings::sieve_primes, 250},
        SettingsCase{"SievePrimes", "SievePrimes=200000\n", "",
                     "  SievePrimes               200000\n", &settings::sieve_primes, 200000},
        SettingsCase{"SievePrimes", "SievePrimes=249\n",
                     "WARNING: Read SievePrimes=249 from tovrik.ini, using min value (250)\n",
                     "  SievePrimes               250\n", &settings::sieve_primes, 250},
        SettingsCase{"SievePrimes", "SievePrimes=200001\n",
                     "WARNING: Read SievePrimes=200001 from tovrik.ini, using max value (200000)\n",
                     "  SievePrimes               200000\n", &settings::sieve_primes, 200000},
        SettingsCase{"NumStreams", "NumStreams=1\n", "", "  NumStreams                1\n",
                     &settings::num_streams, 1},
        SettingsCase{"NumStreams", "NumStreams=10\n", "", "  NumStreams                10\n",
                     &settings::num_streams, 10},
        SettingsCase{"CPUStreams", "CPUStreams=1\n", "", "  CPUStreams                1\n",
                     &settings::cpu_streams, 1},
        SettingsCase{"CPUStreams", "CPUStreams=5\n", "", "  CPUStreams                5\n",
                     &settings::cpu_streams, 5},
        SettingsCase{"CPUStreams", "CPUStreams=0\n",
                     "WARNING: Read CPUStreams=0 from tovrik.ini, using min value (1)\n",
                     "  CPUStreams                1\n", &settings::cpu_streams, 1},
        SettingsCase{"GridSize", "GridSize=0\n", "", "  GridSize                  0\n",
                     &settings::threads_per_grid_max, 131072},
        SettingsCase{"GridSize", "GridSize=4\n",
                     "WARNING: Read GridSize=4 from tovrik.ini, using max value (3)\n",
                     "  GridSize                  3\n", &settings::threads_per_grid_max, 1048576},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=-1\n",
                     "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n",
                     "  SievePrimesAdjust         0\n", &settings::sieve_primes_adjust, 0},
        SettingsCase{"Checkpoints", "Checkpoints=-1\n",
                     "WARNING: Checkpoints must be 0 or 1, enabled by default\n",
                     "  Checkpoints               enabled\n", &settings::checkpoints, 1},
        SettingsCase{"Checkpoints", "Checkpoints=on\n",
                     "WARNING: Cannot read Checkpoints from tovrik.ini, enabled by default\n",
                     "  Checkpoints               enabled\n", &settings::checkpoints, 1},
        SettingsCase{"Checkpoints", "Checkpoints=0 # no resuming\n", "",
                     "  Checkpoints               disabled\n", &settings::checkpoints, 0},
        SettingsCase{"Stages", "Stages=x\n",
                     "WARNING: Cannot read Stages from tovrik.ini, enabled by default\n",
                     "  Stages                    enabled\n", &settings::stages, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=3\n",
                     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &settings::stop_after_factor, 1},
        SettingsCase{"PrintMode", "PrintMode=-1\n",
                     "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
                     "  PrintMode                 full\n", &settings::print_mode, 0},
        SettingsCase{"PrintMode", "PrintMode=compact\n",
                     "WARNING: Cannot read PrintMode from tovrik.ini, set to 0 by default\n",
                     "  PrintMode                 full\n", &settings::print_mode, 0},
        SettingsCase{"AllowSleep", "AllowSleep=2\n",
                     "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n",
                     "  AllowSleep                no\n", &settings::allow_sleep, 0}));

// Values read only in part were once taken as their first number: each of
// these is no number, warns as an unreadable value and takes the default
// (never the number it begins with). White space and a comment after the
// number are no part of the value, also on a line longer than a piece.
const std::string kFarWord = "NumStreams=7" + std::string(100, ' ') + "x\n";
// The word is at offset 12 + 2000 = 2012, so with pieces of 99 characters it falls into the
// twenty-first piece. Looking just one piece ahead would be enough for kFarWord, whose x is at
// offset 112, but not for this one.
const std::string kFartherWord = "NumStreams=7" + std::string(2000, ' ') + "x\n";
// The same distance as in kFarWord, but a comment sign after white space stands there, so the 7 is
// whole and counts.
const std::string kFarComment = "NumStreams=7" + std::string(100, ' ') + "# seven\n";
// Nothing but blanks up to a line end at offset 2012: the length of a line alone must not make its
// value unreadable.
const std::string kFarLineEnd = "NumStreams=7" + std::string(2000, ' ') + "\n";
// Here the comment begins in the first piece and the x comes some 2000 characters later. The
// reader has to remember that it is inside a comment; judging the later pieces by themselves, it
// would take the x for a second word. The cases below keep only the c_str() pointers of these
// strings, so the strings have to stay at namespace scope, defined ahead of the table.
const std::string kLongComment = "NumStreams=7 #" + std::string(2000, ' ') + "x\n";

// What may follow a number: white space, the end of the line, or a comment set off by white space.
// So "7 # seven" is 7, but "7#seven" is no number. Only plain decimal digits count, which is why
// 0x7 and 5e3 are refused and not read as 7 and 5000. NumStreams carries most of the rows because
// its default of 3 differs from the 7 in them, so a value wrongly taken from the front of the text
// is seen at once.
INSTANTIATE_TEST_SUITE_P(
    NotWhole, SettingsLines,
    testing::Values(
        SettingsCase{"NumStreams", "NumStreams=7abc\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams=7#seven\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams=7.5\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams=7,8\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams=0x7\n",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", "NumStreams=7 # seven\n", "", "  NumStreams                7\n",
                     &settings::num_streams, 7},
        SettingsCase{"NumStreams", "NumStreams=7 \t\r\n", "", "  NumStreams                7\n",
                     &settings::num_streams, 7},
        // Lines longer than a piece of 99 characters: what follows the
        // number still decides, however far away.
        SettingsCase{"NumStreams", kFarWord.c_str(),
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", kFartherWord.c_str(),
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"NumStreams", kFarComment.c_str(), "", "  NumStreams                7\n",
                     &settings::num_streams, 7},
        SettingsCase{"NumStreams", kFarLineEnd.c_str(), "", "  NumStreams                7\n",
                     &settings::num_streams, 7},
        SettingsCase{"NumStreams", kLongComment.c_str(), "", "  NumStreams                7\n",
                     &settings::num_streams, 7},
        SettingsCase{
            "SievePrimes", "SievePrimes=5000abc\n",
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
            "  SievePrimes               25000\n", &settings::sieve_primes, 25000},
        SettingsCase{
            "SievePrimes", "SievePrimes=5e3\n",
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
            "  SievePrimes               25000\n", &settings::sieve_primes, 25000},
        // Like any unreadable value, it gives way to a later line of the key.
        SettingsCase{"SievePrimes", "SievePrimes=5000x\nSievePrimes=6000\n", "",
                     "  SievePrimes               6000\n", &settings::sieve_primes, 6000},
        SettingsCase{"SievePrimesAdjust", "SievePrimesAdjust=1 1\n",
                     "WARNING: Cannot read SievePrimesAdjust from tovrik.ini, using default value "
                     "(0)\n",
                     "  SievePrimesAdjust         0\n", &settings::sieve_primes_adjust, 0},
        SettingsCase{"GridSize", "GridSize=1x\n",
                     "WARNING: Cannot read GridSize from tovrik.ini, using default value (3)\n",
                     "  GridSize                  3\n", &settings::threads_per_grid_max, 1048576},
        SettingsCase{"Checkpoints", "Checkpoints=0abc\n",
                     "WARNING: Cannot read Checkpoints from tovrik.ini, enabled by default\n",
                     "  Checkpoints               enabled\n", &settings::checkpoints, 1},
        SettingsCase{"StopAfterFactor", "StopAfterFactor=2x\n",
                     "WARNING: Cannot read StopAfterFactor from tovrik.ini, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &settings::stop_after_factor, 1},
        SettingsCase{"JSONResults", "JSONResults=0 off\n",
                     "WARNING: Cannot read JSONResults from tovrik.ini, enabled by default\n",
                     "  JSONResults               enabled\n", &settings::json_results, 1},
        SettingsCase{"DeviceSievePrimes", "DeviceSievePrimes=9000k\n",
                     "WARNING: Cannot read DeviceSievePrimes from tovrik.ini, using default value "
                     "(25000)\n",
                     "  DeviceSievePrimes         25000\n", &settings::device_sieve_primes,
                     25000}));

// The example file without one key's line: only that key warns, in its own
// place in the report, and only its default is stored.
INSTANTIATE_TEST_SUITE_P(
    MissingKeys, SettingsLines,
    testing::Values(
        SettingsCase{
            "SievePrimes", "",
            "WARNING: Cannot read SievePrimes from tovrik.ini, using default value (25000)\n",
            "  SievePrimes               25000\n", &settings::sieve_primes, 25000},
        SettingsCase{"SievePrimesAdjust", "",
                     "WARNING: Cannot read SievePrimesAdjust from tovrik.ini, using default value "
                     "(0)\n",
                     "  SievePrimesAdjust         0\n", &settings::sieve_primes_adjust, 0},
        SettingsCase{"NumStreams", "",
                     "WARNING: Cannot read NumStreams from tovrik.ini, using default value (3)\n",
                     "  NumStreams                3\n", &settings::num_streams, 3},
        SettingsCase{"CPUStreams", "",
                     "WARNING: Cannot read CPUStreams from tovrik.ini, using default value (3)\n",
                     "  CPUStreams                3\n", &settings::cpu_streams, 3},
        SettingsCase{"GridSize", "",
                     "WARNING: Cannot read GridSize from tovrik.ini, using default value (3)\n",
                     "  GridSize                  3\n", &settings::threads_per_grid_max, 1048576},
        SettingsCase{"Checkpoints", "",
                     "WARNING: Cannot read Checkpoints from tovrik.ini, enabled by default\n",
                     "  Checkpoints               enabled\n", &settings::checkpoints, 1},
        SettingsCase{"Stages", "",
                     "WARNING: Cannot read Stages from tovrik.ini, enabled by default\n",
                     "  Stages                    enabled\n", &settings::stages, 1},
        SettingsCase{"StopAfterFactor", "",
                     "WARNING: Cannot read StopAfterFactor from tovrik.ini, set to 1 by default\n",
                     "  StopAfterFactor           bitlevel\n", &settings::stop_after_factor, 1},
        SettingsCase{"PrintMode", "",
                     "WARNING: Cannot read PrintMode from tovrik.ini, set to 0 by default\n",
                     "  PrintMode                 full\n", &settings::print_mode, 0},
        SettingsCase{"AllowSleep", "",
                     "WARNING: Cannot read AllowSleep from tovrik.ini, set to 0 by default\n",
                     "  AllowSleep                no\n", &settings::allow_sleep, 0},
        // Settings files of earlier releases have no JSONResults line.
        SettingsCase{"JSONResults", "", "", "  JSONResults               enabled\n",
                     &settings::json_results, 1}));

// The device sieve's keys, which settings files before them lack: a missing
// line takes the default without a warning, a bad value warns as its kind
// does (DeviceSievePrimes clamps like SievePrimes).
INSTANTIATE_TEST_SUITE_P(
    DeviceSieve, SettingsLines,
    testing::Values(
        SettingsCase{"SieveOnDevice", "SieveOnDevice=1\n", "",
                     "  SieveOnDevice             enabled\n", &settings::sieve_on_device, 1},
        SettingsCase{"SieveOnDevice", "SieveOnDevice=0\n", "",
                     "  SieveOnDevice             disabled\n", &settings::sieve_on_device, 0},
        SettingsCase{"SieveOnDevice", "SieveOnDevice=2\n",
                     SIEVE_ON_DEVICE_DEFAULT
                         ? "WARNING: SieveOnDevice must be 0 or 1, enabled by default\n"
                         : "WARNING: SieveOnDevice must be 0 or 1, disabled by default\n",
                     SIEVE_ON_DEVICE_REPORT, &settings::sieve_on_device, SIEVE_ON_DEVICE_DEFAULT},
        SettingsCase{"SieveOnDevice", "", "", SIEVE_ON_DEVICE_REPORT, &settings::sieve_on_device,
                     SIEVE_ON_DEVICE_DEFAULT},
        SettingsCase{"DeviceSievePrimes", "DeviceSievePrimes=82000\n", "",
                     "  DeviceSievePrimes         82000\n", &settings::device_sieve_primes, 82000},
        SettingsCase{"DeviceSievePrimes", "DeviceSievePrimes=10\n",
                     "WARNING: Read DeviceSievePrimes=10 from tovrik.ini, using min value (250)\n",
                     "  DeviceSievePrimes         250\n", &settings::device_sieve_primes, 250},
        SettingsCase{"DeviceSievePrimes", "DeviceSievePrimes=300000\n",
                     "WARNING: Read DeviceSievePrimes=300000 from tovrik.ini, using max value "
                     "(200000)\n",
                     "  DeviceSievePrimes         200000\n", &settings::device_sieve_primes,
                     200000},
        SettingsCase{"DeviceSievePrimes", "DeviceSievePrimes=many\n",
                     "WARNING: Cannot read DeviceSievePrimes from tovrik.ini, using default value "
                     "(25000)\n",
                     "  DeviceSievePrimes         25000\n", &settings::device_sieve_primes, 25000},
        SettingsCase{"DeviceSievePrimes", "", "", "  DeviceSievePrimes         25000\n",
                     &settings::device_sieve_primes, 25000}));

#ifdef TOVRIK_CPU_BUILD
// CPUKernels, a choice of the CPU build: its values (off, the fastest
// family, one family; whether this CPU runs the family asked for is the
// device report's to check), the choice's own
// warnings for a bad or unreadable value, and no warning for a missing line
// (settings files before the key).
INSTANTIATE_TEST_SUITE_P(
    CpuKernels, SettingsLines,
    testing::Values(
        SettingsCase{"CPUKernels", "CPUKernels=1\n", "", "  CPUKernels                enabled\n",
                     &settings::cpu_kernels, 1},
        SettingsCase{"CPUKernels", "CPUKernels=0\n", "", "  CPUKernels                disabled\n",
                     &settings::cpu_kernels, 0},
        SettingsCase{"CPUKernels", "CPUKernels=2\n", "", "  CPUKernels                x86-64\n",
                     &settings::cpu_kernels, 2},
        SettingsCase{"CPUKernels", "CPUKernels=3\n", "", "  CPUKernels                AVX2\n",
                     &settings::cpu_kernels, 3},
        SettingsCase{"CPUKernels", "CPUKernels=4\n", "",
                     "  CPUKernels                AVX-512 IFMA\n", &settings::cpu_kernels, 4},
        SettingsCase{"CPUKernels", "CPUKernels=5\n",
                     "WARNING: CPUKernels must be 0 to 4, enabled by default\n",
                     "  CPUKernels                enabled\n", &settings::cpu_kernels, 1},
        SettingsCase{"CPUKernels", "CPUKernels=-1\n",
                     "WARNING: CPUKernels must be 0 to 4, enabled by default\n",
                     "  CPUKernels                enabled\n", &settings::cpu_kernels, 1},
        SettingsCase{"CPUKernels", "CPUKernels=gpu\n",
                     "WARNING: Cannot read CPUKernels from tovrik.ini, enabled by default\n",
                     "  CPUKernels                enabled\n", &settings::cpu_kernels, 1},
        SettingsCase{"CPUKernels", "CPUKernels=0gpu\n",
                     "WARNING: Cannot read CPUKernels from tovrik.ini, enabled by default\n",
                     "  CPUKernels                enabled\n", &settings::cpu_kernels, 1},
        SettingsCase{"CPUKernels", "", "", "  CPUKernels                enabled\n",
                     &settings::cpu_kernels, 1}));
#endif

// Every key away from its default at once, in the reverse order of the
// report: each value must land in its own field and its own report line,
// whatever the order of the file.
TEST(Settings, EveryKeyAwayFromItsDefaultInReverseOrder) {
  // No value here equals the key's default, and the first key of the report comes last in the
  // file. A reader that went through the file only once, expecting the order of the report, would
  // miss most of the keys.
  Read r =
      read_with(CPU_KERNELS_OFF_LINE SIEVE_ON_DEVICE_AWAY_LINE
                "DeviceSievePrimes=9000\n"
                "ComputerID=attic\nV5UserID=anna\nJSONResults=0\n"
                "AllowSleep=1\nPrintMode=1\nStopAfterFactor=2\nStages=0\nCheckpoints=0\n"
                "WorkFile=other.txt\nGridSize=1\nCPUStreams=2\nNumStreams=7\nSievePrimesAdjust=1\n"
                "SievePrimes=4000\n");
  // The report keeps its own fixed order although the file is reversed, and there is no warning in
  // it, as each value is within its limits.
  EXPECT_EQ(r.out,
            "\nRuntime options\n"
            "  SievePrimes               4000\n"
            "  SievePrimesAdjust         1\n"
            "  NumStreams                7\n"
            "  CPUStreams                2\n"
            "  GridSize                  1\n"
            "  WorkFile                  other.txt\n"
            "  Checkpoints               disabled\n"
            "  Stages                    disabled\n"
            "  StopAfterFactor           class\n"
            "  PrintMode                 compact\n"
            "  AllowSleep                yes\n"
            "  JSONResults               disabled\n"
            "  V5UserID                  anna\n"
            "  ComputerID                attic\n" SIEVE_ON_DEVICE_AWAY_REPORT
            "  DeviceSievePrimes         9000\n" CPU_KERNELS_OFF_REPORT);
  // Turns 0 into 1 and 1 into 0, to match the AWAY line that was put into the file.
  EXPECT_EQ(r.m.sieve_on_device, 1 - SIEVE_ON_DEVICE_DEFAULT);
  EXPECT_EQ(r.m.device_sieve_primes, 9000);
  EXPECT_EQ(r.m.sieve_primes, 4000);
  EXPECT_EQ(r.m.sieve_primes_adjust, 1);
  EXPECT_EQ(r.m.num_streams, 7);
  EXPECT_EQ(r.m.cpu_streams, 2);
  // GridSize=1 again gives the number of threads, 131072 doubled once, while the report above
  // shows the plain 1.
  EXPECT_EQ(r.m.threads_per_grid_max, 262144);
  EXPECT_STREQ(r.m.workfile, "other.txt");
  EXPECT_EQ(r.m.checkpoints, 0);
  EXPECT_EQ(r.m.stages, 0);
  EXPECT_EQ(r.m.stop_after_factor, 2);
  EXPECT_EQ(r.m.print_mode, 1);
  EXPECT_EQ(r.m.allow_sleep, 1);
  EXPECT_EQ(r.m.json_results, 0);
  EXPECT_STREQ(r.m.v5_user_id, "anna");
  EXPECT_STREQ(r.m.computer_id, "attic");
#ifdef TOVRIK_CPU_BUILD
  // Checked only in the build whose file above contains the CPUKernels line.
  EXPECT_EQ(r.m.cpu_kernels, 0);
#endif
}

// Every field of the settings comes from its key: none keeps what the
// memory held before the read, with a file and without one, so that a
// field without a row of the table cannot go unnoticed.
TEST(Settings, EveryFieldIsFilledByTheRead) {
  // The cast is needed because a braced list in a range-for must have elements of one type:
  // &kAllDefaults is a pointer to const std::string, while a bare nullptr has a type of its own.
  for (const std::string *content : {&kAllDefaults, (const std::string *)nullptr}) {
    Read r = read_with(content);
    // What read_with's fill of 0x55 bytes leaves in a four-byte int. It is far above the largest
    // value the keys can give, 1048576 for GridSize=3, so no real setting can be mistaken for it.
    // The two places must use the same byte.
    const int untouched = 0x55555555;
    // The list is kept by hand: a new int field of settings has to be added here, or this test
    // says nothing about it.
    const int fields[] = {
        r.m.sieve_primes,         r.m.sieve_primes_adjust, r.m.num_streams,  r.m.cpu_streams,
        r.m.threads_per_grid_max, r.m.checkpoints,         r.m.stages,       r.m.stop_after_factor,
        r.m.print_mode,           r.m.allow_sleep,         r.m.json_results, r.m.sieve_on_device,
        r.m.device_sieve_primes};
    for (int f : fields) EXPECT_NE(f, untouched);
    // An array still full of 0x55 holds no terminating zero. memchr stops at the end of the array,
    // whereas a string comparison on such an array could read past it.
    EXPECT_EQ(memchr(r.m.workfile, '\0', sizeof r.m.workfile) != nullptr, true);
    EXPECT_STREQ(r.m.v5_user_id, "");
    EXPECT_STREQ(r.m.computer_id, "");
#ifdef TOVRIK_CPU_BUILD
    EXPECT_NE(r.m.cpu_kernels, untouched);
#endif
  }
}

// Another file is read in place of tovrik.ini, yet the warnings still name
// tovrik.ini, the file a user edits.
TEST(Settings, OtherFileReadButWarningsNameTovrikIni) {
  // The two files disagree on purpose. A result of 1 can only come from other.ini, whose 0 is
  // raised to the minimum; had tovrik.ini been read, its 7 would have been stored without a
  // warning.
  ScratchDir dir;
  write_file("tovrik.ini", "NumStreams=7\n");
  write_file("other.ini", "NumStreams=0\n");
  settings m;
  memset(&m, 0, sizeof m);
  std::string out = capture_stdout([&] { read_settings_from(&m, "other.ini"); });
  EXPECT_EQ(m.num_streams, 1);
  EXPECT_NE(out.find("WARNING: Read NumStreams=0 from tovrik.ini, using min value (1)\n"
                     "  NumStreams                1\n"),
            std::string::npos);
  // other.ini holds a single line, so SievePrimes is missing from it. This checks the name in the
  // "cannot read" warning as well as in the one about the range.
  EXPECT_NE(out.find("WARNING: Cannot read SievePrimes from tovrik.ini, using default value "
                     "(25000)\n"),
            std::string::npos);
  // The name of the file really read must not turn up anywhere in the output, not only in the two
  // warnings looked at above.
  EXPECT_EQ(out.find("other.ini"), std::string::npos);
}

// WorkFile lines in the example file's place: the word stored and the
// lines printed for it.
TEST(SettingsWorkFile, TableOfLines) {
  // A table of its own, because the work file's name is stored as text and SettingsCase can only
  // point at int fields. The members are std::string and not pointers, since several rows are put
  // together at run time from repeated characters.
  const struct {
    std::string line;
    // The word that must be left in the struct: the name itself or, for an unusable value, the
    // default worktodo.ini. A name is never cut short or stored in part.
    std::string stored;
    // The complete lines for this key, with the warning, if there is one, in front of the report
    // line. Of the reasons, length comes before the number of words: 60 characters followed by a
    // second word are reported as too long. An empty value gives no reason of its own, so in the
    // last row the line with 51 characters supplies the text, although an empty line comes before
    // it.
    std::string printed;
  } cases[] = {
      {"WorkFile=work.txt\r\n", "work.txt", "  WorkFile                  work.txt\n"},
      {"WorkFile=   spaced.ini\n", "spaced.ini", "  WorkFile                  spaced.ini\n"},
      {"WorkFiles=plural.ini\n", "worktodo.ini",
       "WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile=\n", "worktodo.ini",
       "WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"", "worktodo.ini",
       "WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile= # none yet\n", "worktodo.ini",
       "WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile=work.txt # mine\n", "work.txt", "  WorkFile                  work.txt\n"},
      {"WorkFile=work.txt \t\n", "work.txt", "  WorkFile                  work.txt\n"},
      {"WorkFile=#work.txt\n", "#work.txt", "  WorkFile                  #work.txt\n"},
      // The first word alone, or the first 50 characters, name another file.
      {"WorkFile=my work.txt\n", "worktodo.ini",
       "WARNING: WorkFile in tovrik.ini is more than one word, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile=" + std::string(51, 'w') + "\n", "worktodo.ini",
       "WARNING: WorkFile in tovrik.ini is longer than 50 characters, using default "
       "(worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile=" + std::string(60, 'w') + " x\n", "worktodo.ini",
       "WARNING: WorkFile in tovrik.ini is longer than 50 characters, using default "
       "(worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      {"WorkFile=work.txt" + std::string(100, ' ') + "more.txt\n", "worktodo.ini",
       "WARNING: WorkFile in tovrik.ini is more than one word, using default (worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
      // A name that a piece of 99 characters ends in is read whole.
      {"WorkFile=" + std::string(45, ' ') + std::string(46, 'a') + ".ini\n",
       std::string(46, 'a') + ".ini",
       "  WorkFile                  " + std::string(46, 'a') + ".ini\n"},
      // Like any unreadable value, a bad one gives way to a later line; the
      // warning without one gives the first reason there is.
      {"WorkFile=my work.txt\nWorkFile=other.txt\n", "other.txt",
       "  WorkFile                  other.txt\n"},
      {"WorkFile=\nWorkFile=" + std::string(51, 'w') + "\nWorkFile=a b\n", "worktodo.ini",
       "WARNING: WorkFile in tovrik.ini is longer than 50 characters, using default "
       "(worktodo.ini)\n"
       "  WorkFile                  worktodo.ini\n"},
  };
  for (const auto &c : cases) {
    // All rows run inside one test, so without the trace a failure would not tell which line of
    // the table it belongs to.
    SCOPED_TRACE(c.line);
    std::string content = kAllDefaults;
    const std::string example = "WorkFile=worktodo.ini\n";
    // The example text has to contain this line word for word. If the default name changes there
    // but not here, find returns npos and replace throws, which ends the test at the first row.
    content.replace(content.find(example), example.size(), c.line);
    Read r = read_with(content);
    std::string expected = kDefaultReport;
    const std::string report = "  WorkFile                  worktodo.ini\n";
    // The report is edited as the file was: one line out, the row's printed lines in. The other
    // keys' lines stay as they are and are compared with the rest.
    expected.replace(expected.find(report), report.size(), c.printed);
    EXPECT_EQ(r.out, expected);
    // Compared as std::string, so that a failure shows both names as text.
    EXPECT_EQ(std::string(r.m.workfile), c.stored);
  }
}

// The longest name that is accepted: 46 letters and the 4 characters of ".ini" make 50. Its
// counterpart in the table above has 51 and falls back to the default. The field therefore has to
// hold 50 characters and the terminating zero.
TEST(SettingsWorkFile, ExactlyFiftyCharactersKeptWhole) {
  std::string word = std::string(46, 'a') + ".ini";
  // The file has only this line, so the other keys fall back with warnings; the test looks at the
  // name alone and leaves the output aside.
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
  // The 99 comment signs fill the first piece exactly, so the key is at offset 99, where the
  // second piece begins.
  Read r = read_with(line);
  EXPECT_EQ(r.m.num_streams, 5);
  // A key that starts inside the first piece is not at a piece's start.
  Read r2 = read_with(std::string(98, '#') + "NumStreams=5\n");
  // With one sign fewer the key starts at offset 98. Its N is the last character of the first
  // piece and the second begins with "umStreams=5", so neither piece starts with the key and the
  // default of 3 stays. Together the two reads pin the length of a piece to exactly 99.
  EXPECT_EQ(r2.m.num_streams, 3);
}

// The file's last line needs no line end for its value to be whole, also
// when it is longer than a piece; text after it there still counts.
TEST(SettingsPieces, LastLineWithoutLineEnd) {
  // The contents are whole files, not replacements for an example line, since the last character
  // of the file is what matters here. The rows with 150 blanks are 162 characters long or one
  // more, so they end in the second piece.
  const struct {
    std::string content;
    // 7 when the value is accepted, or 3, the default, when the text after it spoils it. The check
    // below relies on there being just these two results.
    int num_streams;
  } cases[] = {{"NumStreams=7", 7},
               {"NumStreams=7 # seven", 7},
               {"NumStreams=7" + std::string(150, ' '), 7},
               {"NumStreams=7" + std::string(150, ' ') + "x", 3},
               {"NumStreams=7x", 3}};
  for (const auto &c : cases) {
    Read r = read_with(c.content);
    EXPECT_EQ(r.m.num_streams, c.num_streams) << c.content;
    // Compares two yes-or-no answers: the warning must be absent exactly when 7 was read. The
    // value alone would not show a warning printed beside a good number, nor a default taken in
    // silence.
    EXPECT_EQ(r.out.find("Cannot read NumStreams") == std::string::npos, c.num_streams == 7)
        << c.content;
  }
}
