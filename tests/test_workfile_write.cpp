// Rewriting the work file after a stage.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/files/workfile_write.h"
#include "tests/test_support.h"

namespace {

struct RewriteCase {
  const char *name;
  std::string before;
  unsigned int exp;
  int bit_min, bit_max, new_bit_min;
  int result;
  std::string after;
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

const std::string kLong250(250, 'x');
const std::string kLong199 = "# " + std::string(197, 'y');

}  // namespace

class Rewrites : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrites, FileAndResult) {
  const RewriteCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", c.before);
  EXPECT_EQ(modify_assignment("worktodo.ini", c.exp, c.bit_min, c.bit_max, c.new_bit_min),
            c.result);
  EXPECT_EQ(read_file("worktodo.ini"), c.after);
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrites,
    testing::Values(
        RewriteCase{"raise", "Factor=1000003,60,64\n", 1000003, 60, 64, 61, 0,
                    "Factor=1000003,61,64\n"},
        RewriteCase{"remove", "Factor=1000003,60,64\n", 1000003, 60, 64, 0, 0, ""},
        RewriteCase{"remove_negative", "a\nFactor=1000003,60,64\nb\n", 1000003, 60, 64, -3, 0,
                    "a\nb\n"},
        RewriteCase{"case_and_identifier", "factor=N/A,1000003,60,64\n", 1000003, 60, 64, 61, 0,
                    "factor=N/A,1000003,61,64\n"},
        RewriteCase{"empty_identifier", "FACTOR=,1000003,60,64\n", 1000003, 60, 64, 62, 0,
                    "FACTOR=,1000003,62,64\n"},
        RewriteCase{"leading_zero_no_match", "Factor=1000003,060,64\n", 1000003, 60, 64, 61, 5,
                    "Factor=1000003,060,64\n"},
        RewriteCase{"other_numbers_kept", "Factor=1000003,60,65\nFactor=1000033,60,64\n", 1000003,
                    60, 64, 61, 5, "Factor=1000003,60,65\nFactor=1000033,60,64\n"},
        RewriteCase{"two_identical_lines", "Factor=1000003,60,64\nx\nFactor=1000003,60,64\n",
                    1000003, 60, 64, 61, 0, "Factor=1000003,61,64\nx\nFactor=1000003,61,64\n"},
        RewriteCase{"two_identical_removed", "Factor=1000003,60,64\nx\nFactor=1000003,60,64\n",
                    1000003, 60, 64, 0, 0, "x\n"},
        RewriteCase{"last_line_gains_line_end", "junk\nFactor=1000033,1,2", 1000003, 60, 64, 61, 5,
                    "junk\nFactor=1000033,1,2\n"},
        RewriteCase{"long_lines_byte_for_byte",
                    kLong250 + "\n" + kLong199 + "\nFactor=1000003,60,64\n" + kLong250, 1000003, 60,
                    64, 61, 0, kLong250 + "\n" + kLong199 + "\nFactor=1000003,61,64\n" + kLong250},
        RewriteCase{"too_long_assignment_never_matches",
                    "Factor=" + std::string(80, 'i') + ",1000003,60,64\n", 1000003, 60, 64, 61, 5,
                    "Factor=" + std::string(80, 'i') + ",1000003,60,64\n"},
        RewriteCase{"crlf_kept_on_other_lines", "Factor=1000003,60,64\r\nkeep\r\nlast\r", 1000003,
                    60, 64, 61, 0, "Factor=1000003,61,64\r\nkeep\r\nlast\r\n"},
        RewriteCase{"trailing_crs_kept", "abc\r\r\r\nFactor=1000003,60,64\n", 1000003, 60, 64, 0, 0,
                    "abc\r\r\r\n"},
        // Found by fuzzing: lines are kept byte for byte, so a second
        // rewrite cannot eat a carriage return the first one left.
        RewriteCase{"cr_at_end_of_file",
                    std::string("factor=N/A,1000003,60,64\nFactor=\0"
                                "64\r",
                                36),
                    1000003, 60, 64, 60, 0,
                    std::string("factor=N/A,1000003,60,64\nFactor=\0"
                                "64\r\n",
                                37)},
        RewriteCase{"three_commas_prefix", "Factor=id,1000003,60,64\n", 1000003, 60, 64, 63, 0,
                    "Factor=id,1000003,63,64\n"}));

TEST(Rewrite, MissingWorkFileCreatesNoTemporaryFile) {
  ScratchDir dir;
  EXPECT_EQ(modify_assignment("worktodo.ini", 1000003, 60, 64, 61), MODIFY_CANT_OPEN_WORKFILE);
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

TEST(Rewrite, TemporaryFileThatCannotBeWrittenLeavesTheWorkFile) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  // A directory in the temporary file's place cannot be opened for writing
  // (this holds for root too, unlike a read-only directory).
  mkdir(WORK_TEMP_FILE, 0755);
  EXPECT_EQ(modify_assignment("worktodo.ini", 1000003, 60, 64, 61), MODIFY_CANT_OPEN_TEMP);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
}

TEST(Rewrite, FailedRenameLeavesTheWorkFileIntact) {
  ScratchDir dir;
  mkdir("work", 0755);
  write_file("work/todo", "Factor=1000003,60,64\n");
  // The work file is reached through a path whose directory holds it, but
  // the temporary file is renamed over a directory of the same name: make the
  // rename fail by giving the work file's name to a non-empty directory.
  mkdir("work/dir.ini", 0755);
  write_file("work/dir.ini/keep", "x");
  EXPECT_EQ(modify_assignment("work/dir.ini", 1000003, 60, 64, 61), MODIFY_CANT_RENAME);
  EXPECT_EQ(read_file("work/dir.ini/keep"), "x");
  EXPECT_FALSE(file_exists("work/" WORK_TEMP_FILE));
}

TEST(Rewrite, TemporaryFileLivesBesideTheWorkFile) {
  ScratchDir dir;
  mkdir("queue", 0755);
  write_file("queue/worktodo.ini", "Factor=1000003,60,64\n");
  EXPECT_EQ(modify_assignment("queue/worktodo.ini", 1000003, 60, 64, 61), 0);
  EXPECT_EQ(read_file("queue/worktodo.ini"), "Factor=1000003,61,64\n");
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
  EXPECT_FALSE(file_exists("queue/" WORK_TEMP_FILE));
}

TEST(Rewrite, ClearAssignmentRemoves) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\nFactor=1000003,60,65\n");
  EXPECT_EQ(clear_assignment("worktodo.ini", 1000003, 60, 64), 0);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,65\n");
}

namespace {

int calls_to_tf = 0;
int counting_tf(unsigned int, int, int, mystuff_t *, int, uint64_t, int) {
  calls_to_tf++;
  return 0;
}

}  // namespace

TEST(Rewrite, AStuckWorkFileEndsTheLoop) {
  // The work file's update fails (temporary file blocked): the loop says so
  // and ends instead of running the same assignment again and again.
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  mkdir(WORK_TEMP_FILE, 0755);
  const stage_ops ops = {counting_tf, modify_assignment};
  mystuff_t m;
  memset(&m, 0, sizeof m);
  m.stages = 1;
  m.stop_after_factor = 1;
  m.sieve_primes = 250;
  strcpy(m.workfile, "worktodo.ini");
  cmdline_options options = {0, 1, 0, 0, 0, 0};
  calls_to_tf = 0;
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, &m, &options); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(calls_to_tf, 1);
  EXPECT_EQ(out,
            "got assignment: exp=1000003 bit_min=60 bit_max=61\n"
            "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,61\nFactor=1000033,60,61\n");
}
