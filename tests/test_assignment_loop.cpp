/*
 * Checks how an assignment (an exponent and a range of bit levels) is cut into stages and how the
 * work file is rewritten as the stages finish. The arithmetic behind the cut is tested directly;
 * the loops run with a fake in place of tf, which records its calls and returns scripted outcomes.
 * The RunAssignment tests also fake the work file rewrite, while the AssignmentLoop and TwinLines
 * tests use the real modify_assignment on a file in a scratch directory. The fakes share global
 * records, so a test calls reset_fakes before it runs a loop.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/files/workfile_write.h"
#include "host/run/tf.h"
#include "host/sieve/sieve.h"
#include "tests/test_support.h"

TEST(KForBitLevel, Table) {
  // Expected values are floor((2^(bit-1) - 1) / exp), at least 1, worked out
  // with arbitrary-precision integers.
  const struct {
    unsigned int exp;
    int bit;
    uint64_t k;
  } cases[] = {
      {66362159, 60, 8686588275ULL},    // one 64-bit division
      {66362159, 64, 138985412407ULL},  // the last level of that path
      {66362159, 65, 277970824814ULL},  // the first level of the long division
      {66362159, 66, 555941649629ULL},
      {1000003, 64, 9223344366821ULL},
      {1000003, 65, 18446688733643ULL},
      {1000003, 66, 36893377467286ULL},
      {1000003, 84, 9671377542784405044ULL},
      {3321928619u, 95, 5962512413806349882ULL},
      {3321928619u, 96, 11925024827612699764ULL},
      {2147483659u, 96, 18446743979220271587ULL},  // just fits in 64 bits
      {2147483647u, 96, 1},                        // exp < 2^31 at level 96: does not fit
      {1000003, 96, 1},
      {1000003, 97, 1},  // above 96
      {4294967291u, 200, 1},
      {1000003, 1, 1},  // a bound of 0 becomes 1
      {1000003, 21, 1},
      {1000003, 22, 2},
      {3321929603u, 32, 1},
      {3321929603u, 33, 1},
      {50804297, 67, 1452376681736ULL},
      {50804297, 68, 2904753363473ULL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(k_for_bit_level(c.exp, c.bit), c.k) << c.exp << " " << c.bit;
}

// The differences of k_for_bit_level are the number of k values a range covers, which decides
// where the first stage ends. The rows bracket the limit: a span of 972897886851 is still one
// stage, while 1000003 from 60 to 62, about 1.73e12, is already cut.
TEST(StageSplit, WorkedExamples) {
  EXPECT_EQ(k_for_bit_level(66362159, 64) - k_for_bit_level(66362159, 60), 130298824132ULL);
  EXPECT_EQ(first_stage_end(66362159, 60, 64, 1), 64);
  EXPECT_EQ(k_for_bit_level(66362159, 68) - k_for_bit_level(66362159, 64), 2084781186110ULL);
  EXPECT_EQ(k_for_bit_level(66362159, 67) - k_for_bit_level(66362159, 64), 972897886851ULL);
  // All four levels cover 2084781186110 values, too many for one stage. Dropping the top level
  // leaves 972897886851, so the first stage ends at 67.
  EXPECT_EQ(first_stage_end(66362159, 64, 68, 1), 67);
  // With the last argument 0 the same range is not cut, whatever its size.
  EXPECT_EQ(first_stage_end(66362159, 64, 68, 0), 68);
  EXPECT_EQ(k_for_bit_level(1000003, 64) - k_for_bit_level(1000003, 60), 8646885343895ULL);
  EXPECT_EQ(k_for_bit_level(1000003, 61) - k_for_bit_level(1000003, 60), 576459022926ULL);
  // Even two levels are too many for so small an exponent, so the stage is the single level from
  // 60 to 61 with its 576459022926 values.
  EXPECT_EQ(first_stage_end(1000003, 60, 64, 1), 61);
  // Never below bit_min + 1, even when one level exceeds the limit.
  EXPECT_EQ(first_stage_end(1000003, 80, 84, 1), 81);
  EXPECT_EQ(first_stage_end(1000003, 80, 81, 1), 81);
}

TEST(StageSplit, NewBitMin) {
  // A stage that reaches bit_max leaves nothing to do, and 0 says so: the line is then removed.
  // Otherwise the stage's end becomes the line's new bit_min.
  EXPECT_EQ(stage_new_bit_min(64, 64), 0);
  EXPECT_EQ(stage_new_bit_min(61, 64), 61);
}

// Stand-ins for tf and modify_assignment that record their calls.
namespace {

// The bit range of one fake_tf call.
struct Call {
  int lo, hi;
};
std::vector<Call> tf_calls;
std::vector<std::string> tf_ids;     // the identifier of each tf call
std::vector<tf_outcome> tf_results;  // returned in turn; no factor once used up
// The text of the work file as each tf call found it. A missing file is recorded as "", the same
// as an empty one.
std::vector<std::string> workfile_seen;
std::vector<std::vector<int>> modify_calls;  // lo, bit_max, new_bit_min
std::vector<std::string> modify_ids;
// Called by fake_tf, when set, with the number of the call (from 0): another
// writer changing the work file while a range runs.
void (*during_tf)(size_t call) = nullptr;

// Records the request and answers from tf_results. The two checks at the top hold for every stage
// the loops start: no single k is asked for and the kernel choice is left open.
tf_outcome fake_tf(const tf_request *r, tf_context *c) {
  EXPECT_EQ(r->test_k, 0u);
  EXPECT_EQ(r->kernel, KERNEL_AUTO);
  tf_calls.push_back({r->bit_min, r->bit_max});
  tf_ids.push_back(r->assignment_id);
  const char *workfile = c->config->workfile;
  // Read before during_tf gets its turn, so the snapshot holds what earlier stages left and not
  // what the other writer adds during this call.
  workfile_seen.push_back(file_exists(workfile) ? read_file(workfile) : "");
  size_t i = tf_calls.size() - 1;
  if (during_tf != nullptr) during_tf(i);
  // Past the end of tf_results the run counts as finished without a factor, so a test scripts only
  // the calls that matter to it.
  return i < tf_results.size() ? tf_results[i] : tf_done(0);
}

// Records the rewrite without touching a file. It returns 0, the code for success, so the loop
// carries on as if the line had been found and changed.
int fake_modify(const char *, const char *assignment_id, unsigned int, int lo, int bit_max,
                int new_bit_min) {
  modify_calls.push_back({lo, bit_max, new_bit_min});
  modify_ids.push_back(assignment_id);
  return 0;
}

// Clears what the previous test left in the globals. It also unsets during_tf, so a test that
// needs the hook must set it after this call.
void reset_fakes(std::vector<tf_outcome> results = {}) {
  tf_calls.clear();
  tf_ids.clear();
  tf_results = results;
  workfile_seen.clear();
  modify_calls.clear();
  modify_ids.clear();
  during_tf = nullptr;
}

test_run loop_stuff(int stages, int stop_after_factor) {
  return loop_run(stages, stop_after_factor, 25000);
}

// Runs one assignment directly, without the loop that reads the work file. A nonzero workfile_mode
// makes finished stages report to ops' modify function; 0 leaves it uncalled.
assignment_end run_job(const stage_ops *ops, test_run *m, unsigned int exp, int bit_min,
                       int bit_max, int workfile_mode, const char *id = "") {
  const assignment job = {exp, bit_min, bit_max, id};
  return run_assignment(ops, m->context(), &job, workfile_mode, NULL);
}

}  // namespace

TEST(RunAssignment, EveryStageRewritesTheLineOfItsIdentifier) {
  const stage_ops ops = {fake_tf, fake_modify};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  EXPECT_EQ(run_job(&ops, &m, 66362159, 64, 68, 1, "AAAA1111"), 0);
  EXPECT_EQ(tf_ids, (std::vector<std::string>{"AAAA1111", "AAAA1111"}));
  EXPECT_EQ(modify_ids, (std::vector<std::string>{"AAAA1111", "AAAA1111"}));
  ASSERT_EQ(modify_calls.size(), 2u);
  // The first value is the bit_min the line holds at that moment, by which it is found again. The
  // second rewrite therefore looks for 67, written by the first, and no longer for 64.
  EXPECT_EQ(modify_calls[0], (std::vector<int>{64, 68, 67}));
  EXPECT_EQ(modify_calls[1], (std::vector<int>{67, 68, 0}));
}

TEST(RunAssignment, StagesOfOneBitAfterTheFirst) {
  const stage_ops ops = {fake_tf, fake_modify};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  EXPECT_EQ(run_job(&ops, &m, 66362159, 64, 68, 1), 0);
  ASSERT_EQ(tf_calls.size(), 2u);
  EXPECT_EQ(tf_calls[0].lo, 64);
  EXPECT_EQ(tf_calls[0].hi, 67);
  EXPECT_EQ(tf_calls[1].lo, 67);
  EXPECT_EQ(tf_calls[1].hi, 68);
  ASSERT_EQ(modify_calls.size(), 2u);
  EXPECT_EQ(modify_calls[0], (std::vector<int>{64, 68, 67}));
  EXPECT_EQ(modify_calls[1], (std::vector<int>{67, 68, 0}));
}

TEST(RunAssignment, NoStagesRunsOnce) {
  const stage_ops ops = {fake_tf, fake_modify};
  reset_fakes();
  // With stages off, 64 to 68 is a single run, and the only rewrite already carries 0 to remove
  // the line.
  test_run m = loop_stuff(0, 1);
  EXPECT_EQ(run_job(&ops, &m, 66362159, 64, 68, 1), 0);
  ASSERT_EQ(tf_calls.size(), 1u);
  EXPECT_EQ(tf_calls[0].hi, 68);
  EXPECT_EQ(modify_calls[0], (std::vector<int>{64, 68, 0}));
}

TEST(RunAssignment, TfModeLeavesTheWorkFileAlone) {
  const stage_ops ops = {fake_tf, fake_modify};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  EXPECT_EQ(run_job(&ops, &m, 66362159, 60, 64, 0), 0);
  EXPECT_EQ(tf_calls.size(), 1u);
  EXPECT_TRUE(modify_calls.empty());
}

// For 1000003 the range 60 to 64 takes four stages. A factor in the first, with stop 1 or 2, skips
// the other three, and new_bit_min is 0 rather than 61: the line goes away instead of being
// raised. With stop 0 all four stages run despite the factor.
TEST(RunAssignment, StopAfterFactorEndsTheAssignment) {
  const stage_ops ops = {fake_tf, fake_modify};
  for (int stop : {1, 2}) {
    reset_fakes({tf_done(1)});
    test_run m = loop_stuff(1, stop);
    EXPECT_EQ(run_job(&ops, &m, 1000003, 60, 64, 1), 0);
    ASSERT_EQ(tf_calls.size(), 1u) << stop;
    ASSERT_EQ(modify_calls.size(), 1u);
    EXPECT_EQ(modify_calls[0], (std::vector<int>{60, 64, 0}));
  }
  reset_fakes({tf_done(1)});
  test_run m = loop_stuff(1, 0);
  EXPECT_EQ(run_job(&ops, &m, 1000003, 60, 64, 1), 0);
  EXPECT_EQ(tf_calls.size(), 4u);
}

// No rewrite may follow a fatal result: the level was not finished, and the unchanged line lets a
// later start take it up again.
TEST(RunAssignment, FatalResultEndsAtOnce) {
  const stage_ops ops = {fake_tf, fake_modify};
  reset_fakes({tf_ended(TF_FATAL)});
  test_run m = loop_stuff(1, 1);
  EXPECT_EQ(run_job(&ops, &m, 1000003, 60, 64, 1), 1);
  EXPECT_EQ(tf_calls.size(), 1u);
  EXPECT_TRUE(modify_calls.empty());
}

TEST(ModifyMessages, EveryCode) {
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, ""},
      {3, "ERROR: clear_assignment() / modify_assignment(): can't open \"w.ini\"\n"},
      {4, "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n"},
      {5, "ERROR: clear_assignment() / modify_assignment(): assignment not found in \"w.ini\"\n"},
      {6, "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n"},
      {7, "ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\"\n"},
      {9, "ERROR: clear_assignment() / modify_assignment(): Unknown error (9)\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(capture_stdout([&] { report_modify_result(c.code, "w.ini"); }), c.text);
  }
}

// Sets the sieve up once for all tests of a suite. TwinLines inherits this but is a suite of its
// own, so setup and release run again as a pair for it.
class AssignmentLoop : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sieve_setup(), 0); }
  static void TearDownTestSuite() { sieve_release(); }
};

TEST_F(AssignmentLoop, WorkFileInFourStages) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\nFactor=N/A,66362159,60,61\n");
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  m.config.sieve_primes = 100000;
  m.depth.primes = 100000;
  // The second member selects the work file. The last three are the exponent, bit_min and bit_max
  // of a command line assignment, 0 when the work file supplies them.
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  // Starts at a value the tests do not expect, so a result that was not assigned cannot pass as 0.
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(tf_calls.size(), 5u);
  const char *expected_files[] = {
      "Factor=1000003,60,64\nFactor=N/A,66362159,60,61\n",
      "Factor=1000003,61,64\nFactor=N/A,66362159,60,61\n",
      "Factor=1000003,62,64\nFactor=N/A,66362159,60,61\n",
      "Factor=1000003,63,64\nFactor=N/A,66362159,60,61\n",
      "Factor=N/A,66362159,60,61\n",
  };
  // Snapshot i shows the rewrite made after run i - 1: 60 is raised to 61, 62 and 63, then the
  // line is gone. The rewrite after the fifth run has no later snapshot, so the file itself is
  // read for it.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(workfile_seen[i], expected_files[i]) << i;
  EXPECT_EQ(read_file("worktodo.ini"), "");
  // The closing error is the normal end of the loop: it runs until the work file has no assignment
  // left, and still returns 0.
  EXPECT_EQ(out,
            "got assignment: exp=1000003 bit_min=60 bit_max=64\n"
            "WARNING: SievePrimes is too big for the current assignment, lowering to 78497\n"
            "         It is not allowed to sieve primes which are equal or bigger than the \n"
            "         exponent itself!\n"
            "got assignment: exp=66362159 bit_min=60 bit_max=61\n"
            "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.ini\"\n");
  // 78497 is the number of odd primes below 1000003. The lowered value stays in force for the
  // second, larger exponent, which is why the warning appears once.
  EXPECT_EQ(m.depth.primes, 78497);
  EXPECT_EQ(m.depth.upper_limit, 200000);
}

TEST_F(AssignmentLoop, MissingWorkFile) {
  ScratchDir dir;
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 0);
  // A work file that cannot be opened is reported but ends the loop with 0, unlike a fatal tf
  // result, which gives 1.
  EXPECT_EQ(out, "ERROR: get_next_assignment(): can't open \"worktodo.ini\"\n");
  EXPECT_TRUE(tf_calls.empty());
}

TEST_F(AssignmentLoop, CommandLineAssignmentRunsOnce) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  cmdline_options options = {0, 0, RUN_NORMAL, 66362159, 64, 68};
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "got assignment: exp=66362159 bit_min=64 bit_max=68\n");
  // A command line assignment is cut into stages too, 64 to 67 and 67 to 68, but its stages leave
  // the work file as it was.
  EXPECT_EQ(tf_calls.size(), 2u);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
}

TEST_F(AssignmentLoop, FatalTfEndsWithOne) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes({tf_ended(TF_FATAL)});
  test_run m = loop_stuff(1, 1);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
}

// Two lines of the same exponent and bit_max in the work file, the first in
// stages of one level (M1000003 from 2^60 to 2^64 in four): each stage
// rewrites the first line alone, the second stays as it is until the first
// is gone, and then runs in its own stages with its own identifier.
namespace {

// Two work file lines for 1000003 up to level 64, with the identifiers the loop is expected to
// read from them.
struct TwinCase {
  const char *name;
  std::string first, second;  // each line's text before its numbers
  std::string first_id, second_id;
  int first_lo, second_lo;
};

// Found by GoogleTest through the argument's namespace, so it must stay beside TwinCase. Failures
// then show the case's name.
void PrintTo(const TwinCase &c, std::ostream *os) { *os << c.name; }

// For example, the prefix "Factor=AAAA1111," and 61 give "Factor=AAAA1111,1000003,61,64" and a
// newline.
std::string twin_line(const std::string &prefix, int lo) {
  return prefix + "1000003," + std::to_string(lo) + ",64\n";
}

}  // namespace

// AssignmentLoop already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TwinLines : public AssignmentLoop, public testing::WithParamInterface<TwinCase> {};

TEST_P(TwinLines, TheFirstRunsAloneAndThenTheSecond) {
  const TwinCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", twin_line(c.first, c.first_lo) + twin_line(c.second, c.second_lo));
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes();
  test_run m = loop_stuff(1, 1);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 0);
  std::vector<std::string> files, ids;
  // Builds the expected snapshots, one run per level. With both lines at 60 that is four runs with
  // two lines in the file, then four with the second line alone; a second line starting at 62 gets
  // two.
  for (int lo = c.first_lo; lo < 64; lo++) {
    files.push_back(twin_line(c.first, lo) + twin_line(c.second, c.second_lo));
    ids.push_back(c.first_id);
  }
  for (int lo = c.second_lo; lo < 64; lo++) {
    files.push_back(twin_line(c.second, lo));
    ids.push_back(c.second_id);
  }
  EXPECT_EQ(workfile_seen, files);
  EXPECT_EQ(tf_ids, ids);
  EXPECT_EQ(read_file("worktodo.ini"), "");
  // Every rewrite found its line: no "assignment not found".
  EXPECT_EQ(out,
            "got assignment: exp=1000003 bit_min=" + std::to_string(c.first_lo) +
                " bit_max=64\n"
                "got assignment: exp=1000003 bit_min=" +
                std::to_string(c.second_lo) +
                " bit_max=64\n"
                "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.ini\"\n");
}

// The name of each case becomes part of the test's name, so it must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwinLines,
    testing::Values(TwinCase{"other_identifiers", "Factor=AAAA1111,", "Factor=BBBB2222,",
                             "AAAA1111", "BBBB2222", 60, 60},
                    TwinCase{"same_identifier", "Factor=AAAA1111,", "Factor=AAAA1111,", "AAAA1111",
                             "AAAA1111", 60, 60},
                    TwinCase{"no_identifiers", "Factor=", "Factor=", "", "", 60, 60},
                    // Both read as the empty identifier.
                    TwinCase{"empty_and_no_identifier", "Factor=,", "factor=", "", "", 60, 60},
                    // The second line holds what the first becomes after its first
                    // stage: the rewrites follow the first line, past its new twin.
                    TwinCase{"second_at_the_first_raised_level", "Factor=AAAA1111,",
                             "Factor=AAAA1111,", "AAAA1111", "AAAA1111", 60, 61},
                    // A line of another identifier with the numbers the first line
                    // takes on is not the first line.
                    TwinCase{"other_identifier_at_the_raised_level", "Factor=AAAA1111,",
                             "Factor=BBBB2222,", "AAAA1111", "BBBB2222", 60, 62}),
    [](const testing::TestParamInfo<TwinCase> &info) { return std::string(info.param.name); });

// Another writer appends lines while the first stage runs: a twin of the
// line as it was read and one as the stage leaves it. The next stage still
// rewrites the line that ran, and each appended line runs after it.
TEST_F(AssignmentLoop, LinesAppendedDuringARunRunAfterIt) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=AAAA1111,1000003,60,62\n");
  const stage_ops ops = {fake_tf, modify_assignment};
  reset_fakes();
  // Set after reset_fakes, which would clear it. The lambda captures nothing, as it must to
  // convert to a plain function pointer.
  during_tf = [](size_t call) {
    // Appending on later calls as well would keep giving the loop new lines, and it would not run
    // out of work.
    if (call != 0) return;
    FILE *f = fopen("worktodo.ini", "a");
    fputs("Factor=AAAA1111,1000003,60,62\nFactor=AAAA1111,1000003,61,62\n", f);
    fclose(f);
  };
  test_run m = loop_stuff(1, 1);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 0);
  // Five runs: 60 and 61 for the original line, 60 and 61 for its appended twin, and 61 for the
  // last line. In the second run the original equals the third line, and in the fourth the raised
  // twin does; both times the earlier line is the one removed.
  EXPECT_EQ(workfile_seen, (std::vector<std::string>{
                               "Factor=AAAA1111,1000003,60,62\n",
                               "Factor=AAAA1111,1000003,61,62\n"
                               "Factor=AAAA1111,1000003,60,62\n"
                               "Factor=AAAA1111,1000003,61,62\n",
                               "Factor=AAAA1111,1000003,60,62\n"
                               "Factor=AAAA1111,1000003,61,62\n",
                               "Factor=AAAA1111,1000003,61,62\n"
                               "Factor=AAAA1111,1000003,61,62\n",
                               "Factor=AAAA1111,1000003,61,62\n",
                           }));
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_EQ(out,
            "got assignment: exp=1000003 bit_min=60 bit_max=62\n"
            "got assignment: exp=1000003 bit_min=60 bit_max=62\n"
            "got assignment: exp=1000003 bit_min=61 bit_max=62\n"
            "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.ini\"\n");
}
