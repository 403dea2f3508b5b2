// results.txt, the checkpoint file and the factor report.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "host/files/checkpoint.h"
#include "host/run/factor_report.h"
#include "host/run/results.h"
#include "tests/test_support.h"

namespace {

const std::string kExample = "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 914B2712";

int load(unsigned int exp, int lo, int hi, int *cls = nullptr, int *factors = nullptr) {
  int c, f;
  int r = load_checkpoint(exp, lo, hi, &c, &f);
  if (cls) *cls = c;
  if (factors) *factors = f;
  return r;
}

}  // namespace

TEST(Crc32, CheckValues) {
  EXPECT_EQ(checkpoint_crc32("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(checkpoint_crc32("", 0), 0u);
  EXPECT_EQ(checkpoint_crc32(kExample.c_str(), 53), 0x914B2712u);
}

TEST(Checkpoint, ExampleLineIsWhatSaveWrites) {
  ScratchDir dir;
  save_checkpoint(50804297, 67, 68, 3387, 1);
  EXPECT_EQ(read_file("M50804297.ckp"), kExample);
  EXPECT_EQ(kExample.size(), 62u);
  EXPECT_FALSE(file_exists("M50804297.ckp.new"));
  int cls, factors;
  EXPECT_EQ(load(50804297, 67, 68, &cls, &factors), 1);
  EXPECT_EQ(cls, 3387);
  EXPECT_EQ(factors, 1);
}

struct CorruptCase {
  const char *name;
  std::string content;
  int bit_max;
  bool kept = false;  // another range's valid checkpoint, which stays
};

void PrintTo(const CorruptCase &c, std::ostream *os) { *os << c.name; }

class CheckpointCorruptions : public testing::TestWithParam<CorruptCase> {};

// Not this range's: another range's stays where it is; anything else is
// moved aside whole, and the name is free for this range's checkpoints. One
// warning either way.
TEST_P(CheckpointCorruptions, Invalid) {
  const CorruptCase &c = GetParam();
  ScratchDir dir;
  write_file("M50804297.ckp", c.content);
  EXPECT_EQ(load(50804297, 67, c.bit_max), 0);
  stray_checkpoint stray = STRAY_NONE;
  std::string out =
      capture_stdout([&] { stray = handle_stray_checkpoint(50804297, 67, c.bit_max); });
  EXPECT_EQ(stray, c.kept ? STRAY_KEPT : STRAY_MOVED_ASIDE);
  EXPECT_EQ(out.rfind("WARNING: \"M50804297.ckp\" is ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  if (c.kept) {
    EXPECT_EQ(read_file("M50804297.ckp"), c.content);
    EXPECT_FALSE(file_exists("M50804297.ckp.damaged"));
  } else {
    EXPECT_FALSE(file_exists("M50804297.ckp"));
    EXPECT_EQ(read_file("M50804297.ckp.damaged"), c.content);
  }
}

std::string with_crc(const std::string &fields) {
  char crc[16];
  snprintf(crc, sizeof crc, " %08X", checkpoint_crc32(fields.c_str(), (int)fields.size()));
  return fields + crc;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointCorruptions,
    testing::Values(
        CorruptCase{"other_range", kExample, 69, true},
        CorruptCase{"line_end", kExample + "\n", 68},
        CorruptCase{"lower_case_hex",
                    "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 914b2712", 68},
        CorruptCase{"changed_digit",
                    "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3388 1 914B2712", 68},
        CorruptCase{"changed_crc", "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 914B2713",
                    68},
        CorruptCase{"class_4620", with_crc("50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 4620 1"),
                    68},
        CorruptCase{"negative_factors",
                    with_crc("50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 -1"), 68},
        CorruptCase{"leading_zero",
                    with_crc("50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 03387 1"), 68},
        CorruptCase{"extra_blank",
                    with_crc("50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo:  3387 1"), 68},
        CorruptCase{"over_99_bytes", kExample + std::string(40, ' '), 68},
        CorruptCase{"empty", "", 68}, CorruptCase{"truncated", kExample.substr(0, 40), 68}));

TEST(Checkpoint, LastClassAndZeroFactorsValidate) {
  ScratchDir dir;
  save_checkpoint(66362159, 60, 64, 4619, 0);
  int cls, factors;
  EXPECT_EQ(load(66362159, 60, 64, &cls, &factors), 1);
  EXPECT_EQ(cls, 4619);
  EXPECT_EQ(factors, 0);
  EXPECT_EQ(load(66362159, 61, 64), 0);
}

// What a checkpoint that is not the range's own is said to hold: another
// range by its range, anything else as it stands, made printable and cut at
// 80 characters, and where it goes. No file and the range's own checkpoint
// are no stray ones, and stay as they are.
TEST(Checkpoint, StrayCheckpointSaysWhatItHoldsAndWhereItGoes) {
  const std::string kept = ": it is kept, and this range runs without checkpoints\n";
  const std::string moved =
      ": it is moved to \"M60003037.ckp.damaged\", and this range starts from its beginning and "
      "writes checkpoints again\n";
  struct Case {
    const char *name;
    std::string content;  // "-": no file
    stray_checkpoint stray;
    std::string warning;
  } cases[] = {
      {"no_file", "-", STRAY_NONE, ""},
      {"own", with_crc("60003037 31 32 4620 0.17-Win !!!TEST!!! pelvo: 1500 2"), STRAY_NONE, ""},
      {"other_range", with_crc("60003037 51 52 4620 0.17-Win !!!TEST!!! pelvo: 1500 0"), STRAY_KEPT,
       "WARNING: \"M60003037.ckp\" is the checkpoint of M60003037 from 2^51 to 2^52 (last "
       "finished class 1500), not of this range" +
           kept},
      {"bad_crc", "60003037 51 52 4620 0.17-Win !!!TEST!!! pelvo: 1500 0 00000000",
       STRAY_MOVED_ASIDE,
       "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it holds \"60003037 51 52 4620 "
       "0.17-Win !!!TEST!!! pelvo: 1500 0 00000000\")" +
           moved},
      {"other_version", with_crc("60003037 31 32 4620 0.16: 1500 0"), STRAY_MOVED_ASIDE,
       "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it holds \"" +
           with_crc("60003037 31 32 4620 0.16: 1500 0") + "\")" + moved},
      {"binary", std::string("\x01\x02\n\xff ok", 7), STRAY_MOVED_ASIDE,
       "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it holds \"???? ok\")" + moved},
      {"long", std::string(99, 'x'), STRAY_MOVED_ASIDE,
       "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it holds \"" + std::string(80, 'x') +
           "\"...)" + moved},
      {"empty", "", STRAY_MOVED_ASIDE,
       "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it is empty)" + moved},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    if (c.content != "-") write_file("M60003037.ckp", c.content);
    stray_checkpoint stray = STRAY_KEPT;
    std::string out = capture_stdout([&] { stray = handle_stray_checkpoint(60003037, 31, 32); });
    EXPECT_EQ(stray, c.stray) << c.name;
    EXPECT_EQ(out, c.warning) << c.name;
    if (c.content == "-") continue;
    const bool moved_aside = c.stray == STRAY_MOVED_ASIDE;
    EXPECT_EQ(file_exists("M60003037.ckp"), !moved_aside) << c.name;
    EXPECT_EQ(read_file(moved_aside ? "M60003037.ckp.damaged" : "M60003037.ckp"), c.content)
        << c.name;
  }
}

// Checkpoints moved aside before keep their names: the next one gets the
// first number that is free, and with every name taken the damaged
// checkpoint stays, and the range runs without checkpoints.
TEST(Checkpoint, DamagedCheckpointNeverOverwritesOneMovedAsideBefore) {
  ScratchDir dir;
  write_file("M60003037.ckp.damaged", "first");
  write_file("M60003037.ckp.damaged.1", "second");
  write_file("M60003037.ckp", "third");
  stray_checkpoint stray = STRAY_NONE;
  std::string out = capture_stdout([&] { stray = handle_stray_checkpoint(60003037, 31, 32); });
  EXPECT_EQ(stray, STRAY_MOVED_ASIDE);
  EXPECT_NE(out.find("it is moved to \"M60003037.ckp.damaged.2\""), std::string::npos) << out;
  EXPECT_EQ(read_file("M60003037.ckp.damaged"), "first");
  EXPECT_EQ(read_file("M60003037.ckp.damaged.1"), "second");
  EXPECT_EQ(read_file("M60003037.ckp.damaged.2"), "third");
  EXPECT_FALSE(file_exists("M60003037.ckp"));

  for (int n = 3; n < 1000; n++) write_file("M60003037.ckp.damaged." + std::to_string(n), "x");
  write_file("M60003037.ckp", "fourth");
  out = capture_stdout([&] { stray = handle_stray_checkpoint(60003037, 31, 32); });
  EXPECT_EQ(stray, STRAY_KEPT);
  EXPECT_EQ(out,
            "WARNING: \"M60003037.ckp\" is not a valid checkpoint (it holds \"fourth\"), and it "
            "could not be moved aside: it is kept, and this range runs without checkpoints\n");
  EXPECT_EQ(read_file("M60003037.ckp"), "fourth");
  EXPECT_EQ(read_file("M60003037.ckp.damaged.999"), "x");
  EXPECT_FALSE(file_exists("M60003037.ckp.damaged.1000"));
}

// The warning is for a checkpoint that stays behind, never for one that was
// not there (a range that ended before its first checkpoint, or whose
// checkpoints all failed).
TEST(Checkpoint, RemoveWarnsOnlyWhenOneIsLeftBehind) {
  ScratchDir dir;
  save_checkpoint(1000003, 60, 61, 5, 0);
  EXPECT_EQ(capture_stdout([] { remove_checkpoint(1000003); }), "");
  EXPECT_FALSE(file_exists("M1000003.ckp"));
  EXPECT_EQ(capture_stdout([] { remove_checkpoint(1000003); }), "");
  // Something at the name that cannot be deleted (even by root): a
  // directory with a file in it.
  ASSERT_EQ(mkdir("M1000003.ckp", 0755), 0);
  write_file("M1000003.ckp/keep", "x");
  EXPECT_EQ(capture_stdout([] { remove_checkpoint(1000003); }),
            "WARNING: can't delete the checkpoint file \"M1000003.ckp\"\n");
  EXPECT_EQ(read_file("M1000003.ckp/keep"), "x");
}

TEST(Checkpoint, UnwritableDirectoryWarnsAndKeepsTheOldFile) {
  if (geteuid() == 0) {
    // Root writes anywhere; a checkpoint name that is a directory fails the
    // rename instead.
    ScratchDir dir;
    mkdir("M1000003.ckp", 0755);
    EXPECT_EQ(capture_stdout([] { save_checkpoint(1000003, 60, 61, 5, 0); }),
              "WARNING, could not write checkpoint file \"M1000003.ckp\"\n");
    EXPECT_FALSE(file_exists("M1000003.ckp.new"));
    return;
  }
  ScratchDir dir;
  save_checkpoint(1000003, 60, 61, 5, 0);
  chmod(".", 0555);
  EXPECT_EQ(capture_stdout([] { save_checkpoint(1000003, 60, 61, 6, 0); }),
            "WARNING, could not write checkpoint file \"M1000003.ckp\"\n");
  chmod(".", 0755);
  int cls;
  EXPECT_EQ(load(1000003, 60, 61, &cls), 1);
  EXPECT_EQ(cls, 5);
}

// A symbolic link planted at the temporary name "M<exp>.ckp.new" is removed,
// not followed: what it points to is neither written nor created, and the
// checkpoint is written as always.
TEST(Checkpoint, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  const struct {
    const char *points_to;
    bool victim_exists;
  } cases[] = {{"victim.txt", true}, {"created.txt", false}, {"/dev/null", true}};
  for (const auto &c : cases) {
    ScratchDir dir;
    if (c.victim_exists && c.points_to[0] != '/') write_file(c.points_to, "precious\n");
    ASSERT_EQ(symlink(c.points_to, "M1000003.ckp.new"), 0);
    EXPECT_EQ(capture_stdout([] { save_checkpoint(1000003, 60, 61, 5, 0); }), "") << c.points_to;
    int cls;
    EXPECT_EQ(load(1000003, 60, 61, &cls), 1) << c.points_to;
    EXPECT_EQ(cls, 5) << c.points_to;
    struct stat info;
    EXPECT_NE(lstat("M1000003.ckp.new", &info), 0) << c.points_to;
    ASSERT_EQ(lstat("M1000003.ckp", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.points_to;
    if (!c.victim_exists) {
      EXPECT_FALSE(file_exists(c.points_to));
    } else if (c.points_to[0] != '/') {
      EXPECT_EQ(read_file(c.points_to), "precious\n");
    }
  }
}

TEST(Checkpoint, DirectoryAtTheTemporaryNameWarnsAndKeepsTheOldOne) {
  // A name that cannot be cleared for the new file (rmdir is not tried on a
  // directory with something in it) fails as a checkpoint that cannot be
  // written.
  ScratchDir dir;
  save_checkpoint(1000003, 60, 61, 5, 0);
  mkdir("M1000003.ckp.new", 0755);
  write_file("M1000003.ckp.new/keep", "x");
  EXPECT_EQ(capture_stdout([] { save_checkpoint(1000003, 60, 61, 6, 0); }),
            "WARNING, could not write checkpoint file \"M1000003.ckp\"\n");
  int cls;
  EXPECT_EQ(load(1000003, 60, 61, &cls), 1);
  EXPECT_EQ(cls, 5);
  EXPECT_EQ(read_file("M1000003.ckp.new/keep"), "x");
}

TEST(Checkpoint, SurvivesAKillAtAnyMoment) {
  ScratchDir dir;
  std::mt19937 rng(4242);
  for (int round = 0; round < 25; round++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int cls = 0;; cls = (cls + 1) % 4620) save_checkpoint(1000003, 60, 61, cls, round);
    }
    // Wait until the first checkpoint of this child exists, then kill it at
    // a random moment of its rewriting.
    int cls = -1, factors = -1;
    for (int i = 0; i < 100000 && !(load(1000003, 60, 61, &cls, &factors) && factors == round);
         i++) {
      usleep(50);
    }
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(load(1000003, 60, 61, &cls, &factors), 1) << "round " << round;
    EXPECT_EQ(factors, round);
  }
}

TEST(Results, SummaryVariants) {
  const struct {
    int stop, factors, bit_min, bit_max;
    const char *line;
  } cases[] = {
      {1, 1, 67, 68,
       "found 1 factor(s) for M50804297 from 2^67 to 2^68 [tovrik 0.17-Win !!!TEST!!! pelvo "
       "barrett79_mul32]\n"},
      {2, 2, 67, 68,
       "found 2 factor(s) for M50804297 from 2^67 to 2^68 (partially tested) [tovrik 0.17-Win "
       "!!!TEST!!! pelvo barrett79_mul32]\n"},
      {0, 0, 67, 68,
       "no factor for M50804297 from 2^67 to 2^68 [tovrik 0.17-Win !!!TEST!!! pelvo "
       "barrett79_mul32]\n"},
      {1, 3, 5, 9,
       "found 3 factor(s) for M50804297 from 2^ 5 to 2^ 9 [tovrik 0.17-Win !!!TEST!!! pelvo "
       "barrett79_mul32]\n"},
      {2, 0, 5, 9,
       "no factor for M50804297 from 2^5 to 2^9 [tovrik 0.17-Win !!!TEST!!! pelvo "
       "barrett79_mul32]\n"},
  };
  for (const auto &c : cases) {
    char line[256];
    format_range_summary(line, sizeof line, c.stop, 50804297, c.bit_min, c.bit_max, c.factors,
                         "barrett79_mul32");
    EXPECT_STREQ(line, c.line);
  }
}

TEST(Results, SummaryGoesToTheFileFirstAndOnlyInNormalRuns) {
  ScratchDir dir;
  // The summary of M66362159 from 2^60 to 2^61 as tf asks for it.
  auto summary = [](run_mode mode, int stop_after_factor, int factors) {
    test_run run(mode);
    run.config.stop_after_factor = stop_after_factor;
    range_state range;
    range_state_init(&range);
    range_result r = {66362159,      60,           61, factors, stop_after_factor >= 2,
                      "75bit_mul32", &range.found, "", "",      ""};
    const report_sink sink = run.sink();
    return capture_stdout([&] { write_range_summary(&sink, &range, &r); });
  };
  std::string out = summary(RUN_NORMAL, 1, 0);
  std::string line =
      "no factor for M66362159 from 2^60 to 2^61 [tovrik 0.17-Win !!!TEST!!! pelvo 75bit_mul32]\n";
  EXPECT_EQ(out, line);
  EXPECT_EQ(read_file("results.txt"), line);
  out = summary(RUN_SELFTEST_FULL, 2, 1);
  EXPECT_EQ(out,
            "found 1 factor(s) for M66362159 from 2^60 to 2^61 [tovrik 0.17-Win !!!TEST!!! pelvo "
            "75bit_mul32]\n");
  out = summary(RUN_SELFTEST_SHORT, 2, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file("results.txt"), line);
  // A normal run that StopAfterFactor=2 ended has the partial form.
  out = summary(RUN_NORMAL, 2, 1);
  EXPECT_EQ(out,
            "found 1 factor(s) for M66362159 from 2^60 to 2^61 (partially tested) [tovrik 0.17-Win "
            "!!!TEST!!! pelvo 75bit_mul32]\n");
}

// A results file that cannot be created: a link into a folder that does not
// exist (a directory or device in its place is refused as not a regular file).
TEST(Results, UnwritableFileWarnsWithTheLine) {
  ScratchDir dir;
  ASSERT_EQ(symlink("no/such/folder/results.txt", "results.txt"), 0);
  std::string out =
      capture_stdout([] { EXPECT_EQ(results_append("M1000003 has a factor: 12345\n"), 1); });
  EXPECT_EQ(
      out,
      "WARNING: can't write to \"results.txt\", this line is not recorded there: M1000003 has "
      "a factor: 12345\n");
}

TEST(Decimal, Conversions) {
  char text[32];
  int96_to_decimal(int96{0x6C467957u, 0xCA9C44CBu, 0x9u}, text);
  EXPECT_STREQ(text, "180620316395899877719");
  int72_to_decimal(int72{0x467957u, 0x44CB6Cu, 0x9CA9Cu}, text);
  EXPECT_STREQ(text, "180620316395899877719");
  int96_to_decimal(int96{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, text);
  EXPECT_STREQ(text, "79228162514264337593543950335");
  int72_to_decimal(int72{0xFFFFFFu, 0xFFFFFFu, 0xFFFFFFu}, text);
  EXPECT_STREQ(text, "4722366482869645213695");
  int96_to_decimal(int96{0, 0, 0}, text);
  EXPECT_STREQ(text, "0");
  int96_to_decimal(int96{7, 0, 0}, text);
  EXPECT_STREQ(text, "7");
}

namespace {

// A range's report of a result array of `rows` rows.
struct Report {
  test_run run;
  range_state range;
  std::vector<unsigned int> t_RES;
  int rows;
  explicit Report(int rows_, run_mode mode = RUN_NORMAL, int print_mode = 0)
      : run(mode), t_RES((size_t)rows_ * RES_ROW_WORDS, 0), rows(rows_) {
    run.config.print_mode = print_mode;
    // The rows hold made-up factors of no class.
    range_state_init(&range);
  }
  int report(unsigned int exp, int limb24) {
    const report_sink sink = run.sink();
    return report_factors(&sink, &range, t_RES.data(), rows, exp, limb24);
  }
  // Stores `count` in row j and fills its slots with factors 1000+s.
  void row(int j, unsigned int count) {
    unsigned int *r = &t_RES[(size_t)j * RES_ROW_WORDS];
    r[0] = count;
    for (unsigned int s = 0; s < count && s < RES_MAX_FACTORS; s++) {
      r[1 + 3 * s] = 0;
      r[2 + 3 * s] = 0;
      r[3 + 3 * s] = 1000 + 100 * (unsigned int)j + s;
    }
  }
};

std::string factor_lines(int j, int from, int to, bool console) {
  std::string s;
  for (int i = from; i < to; i++) {
    char line[96];
    if (console)
      snprintf(line, sizeof line, "Result[%02d]: M1000003 has a factor: %d\n", i,
               1000 + 100 * j + i);
    else
      snprintf(line, sizeof line, "M1000003 has a factor: %d\n", 1000 + 100 * j + i);
    s += line;
  }
  return s;
}

}  // namespace

// Every factor is proved on the host before it is recorded: a false one from
// the device is named in an ERROR line, counted, and kept out of results.txt
// and the range's list; a true one that is composite gets a note naming its
// factors reported before it.
TEST(FactorReport, FactorsAreProvedBeforeTheyAreRecorded) {
  ScratchDir dir;
  Report r(3);
  r.range.factor_class = 1353;  // k = 1353 of M60000991: 162362681647
  unsigned int *row = &r.t_RES[0];
  row[0] = 2;
  row[1] = 0, row[2] = (unsigned int)(162362681647ULL >> 32),
  row[3] = (unsigned int)162362681647ULL;
  row[4] = 0, row[5] = (unsigned int)(162362681649ULL >> 32),
  row[6] = (unsigned int)162362681649ULL;
  std::string out = capture_stdout([&] { r.report(60000991, 0); });
  EXPECT_EQ(out,
            "Result[00]: M60000991 has a factor: 162362681647\n"
            "ERROR: the device reported 162362681649 as a factor of M60000991, which it is not\n");
  EXPECT_EQ(r.range.false_factors, 1);
  EXPECT_EQ(read_file("results.txt"), "M60000991 has a factor: 162362681647\n");
  EXPECT_EQ(r.range.found.count, 1);

  // The right q in another class is no factor of that class either.
  Report other(1);
  other.range.factor_class = 1354;
  other.t_RES[0] = 1;
  other.t_RES[2] = row[2], other.t_RES[3] = row[3];
  out = capture_stdout([&] { other.report(60000991, 0); });
  EXPECT_EQ(other.range.false_factors, 1) << out;
}

TEST(FactorReport, NoFactorsPrintsNothing) {
  ScratchDir dir;
  Report r(8);
  int n = -1;
  EXPECT_EQ(capture_stdout([&] { n = r.report(1000003, 0); }), "");
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(file_exists("results.txt"));
}

TEST(FactorReport, TenAndTwelveFactorsInARow) {
  ScratchDir dir;
  Report r(4);
  r.row(1, 10);
  r.row(3, 12);
  int n = -1;
  std::string out = capture_stdout([&] { n = r.report(1000003, 0); });
  EXPECT_EQ(n, 22);
  EXPECT_EQ(out, factor_lines(1, 0, 10, true) + "M1000003: 0 additional factors not shown\n" +
                     factor_lines(3, 0, 10, true) + "M1000003: 2 additional factors not shown\n");
  EXPECT_EQ(read_file("results.txt"),
            factor_lines(1, 0, 10, false) + "M1000003: 0 additional factors not shown\n" +
                factor_lines(3, 0, 10, false) + "M1000003: 2 additional factors not shown\n");
  // The range's first factors are the first ten, all from row 1.
  EXPECT_EQ(r.range.first_factors[0], 10u);
  for (int s = 0; s < 10; s++) EXPECT_EQ(r.range.first_factors[3 + 3 * s], 1100u + (unsigned int)s);
  EXPECT_EQ(r.range.first_factors[31], 0u);
}

TEST(FactorReport, StoreFillsAcrossRowsAndStopsAtTen) {
  ScratchDir dir;
  Report r(6, RUN_SELFTEST_SHORT);
  r.row(0, 3);
  r.row(2, 4);
  r.row(5, 6);
  int n = -1;
  EXPECT_EQ(capture_stdout([&] { n = r.report(1000003, 0); }), "");
  EXPECT_EQ(n, 13);
  EXPECT_FALSE(file_exists("results.txt"));
  EXPECT_EQ(r.range.first_factors[0], 10u);
  const unsigned int expected[10] = {1000, 1001, 1002, 1200, 1201, 1202, 1203, 1500, 1501, 1502};
  for (int s = 0; s < 10; s++) EXPECT_EQ(r.range.first_factors[3 + 3 * s], expected[s]);
}

// Counts that a faulty copy left as garbage: the class's total stops at the
// largest count instead of overflowing.
TEST(FactorReport, GarbageCountsDoNotOverflowTheTotal) {
  ScratchDir dir;
  Report r(3, RUN_SELFTEST_SHORT);
  r.t_RES[0] = 0xFFFFFFFFu;
  r.t_RES[RES_ROW_WORDS] = 0x80000000u;
  r.t_RES[2 * RES_ROW_WORDS] = 0x7FFFFFFFu;
  int n = 0;
  capture_stdout([&] { n = r.report(1000003, 0); });
  EXPECT_EQ(n, INT_MAX);
  EXPECT_EQ(r.range.first_factors[0], 10u);
}

TEST(FactorReport, CompactModeBreaksTheLineBeforeEachRow) {
  ScratchDir dir;
  Report r(4, RUN_SELFTEST_FULL, 1);
  r.row(0, 2);
  r.row(2, 1);
  std::string out = capture_stdout([&] { r.report(1000003, 0); });
  EXPECT_EQ(out, "\n" + factor_lines(0, 0, 2, true) + "\n" + factor_lines(2, 0, 1, true));
  EXPECT_FALSE(file_exists("results.txt"));  // the full self-test writes no results
}

TEST(FactorReport, TwentyFourBitSlots) {
  ScratchDir dir;
  Report r(1, RUN_SELFTEST_FULL);
  unsigned int *row = r.t_RES.data();
  row[0] = 1;
  row[1] = 0x9CA9C;
  row[2] = 0x44CB6C;
  row[3] = 0x467957;
  std::string out = capture_stdout([&] { r.report(50804297, 1); });
  EXPECT_EQ(out, "Result[00]: M50804297 has a factor: 180620316395899877719\n");
  EXPECT_EQ(r.range.first_factors[1], 0x9CA9Cu);
  EXPECT_EQ(r.range.first_factors[2], 0x44CB6Cu);
  EXPECT_EQ(r.range.first_factors[3], 0x467957u);
}

TEST(FactorReport, UnwritableResultsFileWarnsAndGoesOn) {
  ScratchDir dir;
  ASSERT_EQ(symlink("no/such/folder/results.txt", "results.txt"), 0);
  Report r(2);
  r.row(1, 1);
  int n = -1;
  std::string out = capture_stdout([&] { n = r.report(1000003, 0); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(out,
            "Result[00]: M1000003 has a factor: 1100\n"
            "WARNING: can't write to \"results.txt\", this line is not recorded there: "
            "M1000003 has a factor: 1100\n");
}
