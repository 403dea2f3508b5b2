// Rewriting the work file after a stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/files/workfile_write.h"
#include "tests/test_support.h"

namespace {

struct RewriteCase {
  const char *name;
  std::string before;
  std::string id;  // the identifier of the line to rewrite, as the reader gives it
  unsigned int exp;
  int bit_min, bit_max, new_bit_min;
  int result;
  std::string after;
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

const std::string kLong250(250, 'x');
const std::string kLong199 = "# " + std::string(197, 'y');
const std::string kBom = "\xEF\xBB\xBF";  // UTF-8 byte-order mark

}  // namespace

class Rewrites : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrites, FileAndResult) {
  const RewriteCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", c.before);
  EXPECT_EQ(
      modify_assignment("worktodo.ini", c.id.c_str(), c.exp, c.bit_min, c.bit_max, c.new_bit_min),
      c.result);
  EXPECT_EQ(read_file("worktodo.ini"), c.after);
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrites,
    testing::Values(
        RewriteCase{"raise", "Factor=1000003,60,64\n", "", 1000003, 60, 64, 61, 0,
                    "Factor=1000003,61,64\n"},
        RewriteCase{"remove", "Factor=1000003,60,64\n", "", 1000003, 60, 64, 0, 0, ""},
        RewriteCase{"remove_negative", "a\nFactor=1000003,60,64\nb\n", "", 1000003, 60, 64, -3, 0,
                    "a\nb\n"},
        RewriteCase{"case_and_identifier", "factor=N/A,1000003,60,64\n", "N/A", 1000003, 60, 64, 61,
                    0, "factor=N/A,1000003,61,64\n"},
        RewriteCase{"empty_identifier", "FACTOR=,1000003,60,64\n", "", 1000003, 60, 64, 62, 0,
                    "FACTOR=,1000003,62,64\n"},
        RewriteCase{"leading_zero_no_match", "Factor=1000003,060,64\n", "", 1000003, 60, 64, 61, 5,
                    "Factor=1000003,060,64\n"},
        RewriteCase{"other_numbers_kept", "Factor=1000003,60,65\nFactor=1000033,60,64\n", "",
                    1000003, 60, 64, 61, 5, "Factor=1000003,60,65\nFactor=1000033,60,64\n"},
        // Only the first of two identical lines is the assignment that ran;
        // the second stays for a run of its own.
        RewriteCase{"two_identical_lines", "Factor=1000003,60,64\nx\nFactor=1000003,60,64\n", "",
                    1000003, 60, 64, 61, 0, "Factor=1000003,61,64\nx\nFactor=1000003,60,64\n"},
        RewriteCase{"two_identical_removed", "Factor=1000003,60,64\nx\nFactor=1000003,60,64\n", "",
                    1000003, 60, 64, 0, 0, "x\nFactor=1000003,60,64\n"},
        RewriteCase{"two_identical_with_an_identifier",
                    "Factor=AAAA1111,1000003,60,64\nFactor=AAAA1111,1000003,60,64\n", "AAAA1111",
                    1000003, 60, 64, 0, 0, "Factor=AAAA1111,1000003,60,64\n"},
        // The line is found by its identifier and its numbers.
        RewriteCase{"same_numbers_other_identifier_kept",
                    "Factor=BBBB2222,1000003,60,64\nFactor=AAAA1111,1000003,60,64\n"
                    "Factor=BBBB2222,1000003,60,64\n",
                    "AAAA1111", 1000003, 60, 64, 61, 0,
                    "Factor=BBBB2222,1000003,60,64\nFactor=AAAA1111,1000003,61,64\n"
                    "Factor=BBBB2222,1000003,60,64\n"},
        RewriteCase{"identifier_matched_exactly",
                    "Factor=aaaa1111,1000003,60,64\nFactor=AAAA111,1000003,60,64\n"
                    "Factor=AAAA1111 ,1000003,60,64\nFactor=AAAA11110,1000003,60,64\n",
                    "AAAA1111", 1000003, 60, 64, 61, 5,
                    "Factor=aaaa1111,1000003,60,64\nFactor=AAAA111,1000003,60,64\n"
                    "Factor=AAAA1111 ,1000003,60,64\nFactor=AAAA11110,1000003,60,64\n"},
        RewriteCase{"no_identifier_is_not_any", "Factor=N/A,1000003,60,64\n", "", 1000003, 60, 64,
                    61, 5, "Factor=N/A,1000003,60,64\n"},
        RewriteCase{"an_identifier_is_not_none", "Factor=1000003,60,64\n", "N/A", 1000003, 60, 64,
                    61, 5, "Factor=1000003,60,64\n"},
        // The reader gives both the empty identifier, and takes the first.
        RewriteCase{"empty_and_no_identifier_are_one",
                    "Factor=,1000003,60,64\nFactor=1000003,60,64\n", "", 1000003, 60, 64, 61, 0,
                    "Factor=,1000003,61,64\nFactor=1000003,60,64\n"},
        // The reader's identifier ends at a NUL byte, so the rewriter's does.
        RewriteCase{"identifier_ends_at_a_nul_byte",
                    std::string("Factor=AB\0C,1000003,60,64\nFactor=AB,1000003,60,64\n", 50), "AB",
                    1000003, 60, 64, 61, 0,
                    std::string("Factor=AB\0C,1000003,61,64\nFactor=AB,1000003,60,64\n", 50)},
        RewriteCase{"last_line_gains_line_end", "junk\nFactor=1000033,1,2", "", 1000003, 60, 64, 61,
                    5, "junk\nFactor=1000033,1,2\n"},
        RewriteCase{"long_lines_byte_for_byte",
                    kLong250 + "\n" + kLong199 + "\nFactor=1000003,60,64\n" + kLong250, "", 1000003,
                    60, 64, 61, 0,
                    kLong250 + "\n" + kLong199 + "\nFactor=1000003,61,64\n" + kLong250},
        RewriteCase{"too_long_assignment_never_matches",
                    "Factor=" + std::string(80, 'i') + ",1000003,60,64\n", std::string(80, 'i'),
                    1000003, 60, 64, 61, 5, "Factor=" + std::string(80, 'i') + ",1000003,60,64\n"},
        RewriteCase{"crlf_kept_on_other_lines", "Factor=1000003,60,64\r\nkeep\r\nlast\r", "",
                    1000003, 60, 64, 61, 0, "Factor=1000003,61,64\r\nkeep\r\nlast\r\n"},
        RewriteCase{"trailing_crs_kept", "abc\r\r\r\nFactor=1000003,60,64\n", "", 1000003, 60, 64,
                    0, 0, "abc\r\r\r\n"},
        // Found by fuzzing: lines are kept byte for byte, so a second
        // rewrite cannot eat a carriage return the first one left.
        RewriteCase{"cr_at_end_of_file",
                    std::string("factor=N/A,1000003,60,64\nFactor=\0"
                                "64\r",
                                36),
                    "N/A", 1000003, 60, 64, 60, 0,
                    std::string("factor=N/A,1000003,60,64\nFactor=\0"
                                "64\r\n",
                                37)},
        RewriteCase{"three_commas_prefix", "Factor=id,1000003,60,64\n", "id", 1000003, 60, 64, 63,
                    0, "Factor=id,1000003,63,64\n"},
        // A byte-order mark before the first line stays where it is, and the
        // line after it is matched as the reader sees it.
        RewriteCase{"bom_first_line_raised", kBom + "Factor=1000003,60,64\r\nx\n", "", 1000003, 60,
                    64, 61, 0, kBom + "Factor=1000003,61,64\r\nx\n"},
        RewriteCase{"bom_first_line_removed", kBom + "Factor=1000003,60,64\nx\n", "", 1000003, 60,
                    64, 0, 0, kBom + "x\n"},
        RewriteCase{"bom_alone", kBom, "", 1000003, 60, 64, 61, 5, kBom},
        RewriteCase{"bom_before_a_99_character_line",
                    kBom + "Factor=" + std::string(78, 'i') + ",1000003,60,64\n",
                    std::string(78, 'i'), 1000003, 60, 64, 61, 0,
                    kBom + "Factor=" + std::string(78, 'i') + ",1000003,61,64\n"},
        RewriteCase{"bom_later_is_part_of_its_line", "x\n" + kBom + "Factor=1000003,60,64\n", "",
                    1000003, 60, 64, 61, 5, "x\n" + kBom + "Factor=1000003,60,64\n"},
        RewriteCase{"partial_bom_is_part_of_the_line", kBom.substr(0, 2) + "Factor=1000003,60,64\n",
                    "", 1000003, 60, 64, 61, 5, kBom.substr(0, 2) + "Factor=1000003,60,64\n"}));

TEST(Rewrite, MissingWorkFileCreatesNoTemporaryFile) {
  ScratchDir dir;
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61), MODIFY_CANT_OPEN_WORKFILE);
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

TEST(Rewrite, TemporaryFileThatCannotBeWrittenLeavesTheWorkFile) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  // A directory in the temporary file's place cannot be opened for writing
  // (this holds for root too, unlike a read-only directory).
  mkdir(WORK_TEMP_FILE, 0755);
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61), MODIFY_CANT_OPEN_TEMP);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
}

namespace {

// Sets the rewrite's hook for one test and always takes it away again.
struct HookFor {
  explicit HookFor(void (*hook)(const char *)) { work_rewrite_hook = hook; }
  ~HookFor() { work_rewrite_hook = nullptr; }
};

}  // namespace

TEST(Rewrite, FailedRenameLeavesTheWorkFileIntact) {
  ScratchDir dir;
  mkdir("work", 0755);
  write_file("work/todo.ini", "Factor=1000003,60,64\n");
  // Between the copy and the rename an empty directory takes the temporary
  // file's place, and a directory is not renamed over a file.
  HookFor hook([](const char *) {
    unlink("work/" WORK_TEMP_FILE);
    mkdir("work/" WORK_TEMP_FILE, 0755);
  });
  EXPECT_EQ(modify_assignment("work/todo.ini", "", 1000003, 60, 64, 61), MODIFY_CANT_RENAME);
  EXPECT_EQ(read_file("work/todo.ini"), "Factor=1000003,60,64\n");
  EXPECT_FALSE(file_exists("work/" WORK_TEMP_FILE));
}

TEST(Rewrite, TemporaryFileLivesBesideTheWorkFile) {
  ScratchDir dir;
  mkdir("queue", 0755);
  write_file("queue/worktodo.ini", "Factor=1000003,60,64\n");
  EXPECT_EQ(modify_assignment("queue/worktodo.ini", "", 1000003, 60, 64, 61), 0);
  EXPECT_EQ(read_file("queue/worktodo.ini"), "Factor=1000003,61,64\n");
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
  EXPECT_FALSE(file_exists("queue/" WORK_TEMP_FILE));
}

TEST(Rewrite, ClearAssignmentRemoves) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\nFactor=1000003,60,65\n");
  EXPECT_EQ(clear_assignment("worktodo.ini", "", 1000003, 60, 64), 0);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,65\n");
}

namespace {

int calls_to_tf = 0;
tf_outcome counting_tf(const tf_request *, tf_context *) {
  calls_to_tf++;
  return tf_done(0);
}

}  // namespace

TEST(Rewrite, AStuckWorkFileEndsTheLoop) {
  // The work file's update fails (temporary file blocked): the loop says so
  // and ends, with the exit code of an error, instead of running the same
  // assignment again and again.
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  mkdir(WORK_TEMP_FILE, 0755);
  const stage_ops ops = {counting_tf, modify_assignment};
  test_run m = loop_run(1, 1, 250);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  calls_to_tf = 0;
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(calls_to_tf, 1);
  EXPECT_EQ(out,
            "got assignment: exp=1000003 bit_min=60 bit_max=61\n"
            "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,61\nFactor=1000033,60,61\n");
}

// The work file changes between the copy and the rename: the rewrite starts
// over from the new content, so nothing written meanwhile is lost.
namespace {

int hook_calls = 0;
int hook_changes = 0;  // on how many calls the work file is changed
void (*change_work_file)(const char *filename) = nullptr;

void changing_hook(const char *filename) {
  if (hook_calls++ < hook_changes) change_work_file(filename);
}

void append_a_line(const char *filename) {
  FILE *f = fopen(filename, "a");
  fputs("Factor=1000033,60,61\n", f);
  fclose(f);
}

void append_the_same_assignment(const char *filename) {
  FILE *f = fopen(filename, "a");
  fputs("Factor=1000003,60,64\n", f);
  fclose(f);
}

// Another file of the same size renamed into its place: the inode tells.
void replace_by_a_new_file(const char *filename) {
  write_file("other.ini", "Factor=1000033,60,64\n");
  rename("other.ini", filename);
}

// Rewritten in place to the same size: only the modification time differs,
// set a second ahead because the clock may not have moved on yet.
void rewrite_in_place(const char *filename) {
  struct stat before;
  stat(filename, &before);
  FILE *f = fopen(filename, "r+");
  fputs("Factor=1000033,60,64\n", f);
  fclose(f);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_sec += 1;
  utimensat(AT_FDCWD, filename, times, 0);
}

struct ChangeCase {
  const char *name;
  void (*change)(const char *filename);
  int changes;  // on how many attempts
  int result;
  std::string after;
  int attempts;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

std::string repeated(const std::string &text, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += text;
  return out;
}

}  // namespace

class ChangedDuringTheRewrite : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedDuringTheRewrite, StartsOverFromTheNewContent) {
  const ChangeCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  hook_calls = 0;
  hook_changes = c.changes;
  change_work_file = c.change;
  HookFor hook(changing_hook);
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61), c.result);
  EXPECT_EQ(read_file("worktodo.ini"), c.after);
  EXPECT_EQ(hook_calls, c.attempts);
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedDuringTheRewrite,
    testing::Values(ChangeCase{"untouched", append_a_line, 0, 0, "Factor=1000003,61,64\n", 1},
                    ChangeCase{"line_appended", append_a_line, 1, 0,
                               "Factor=1000003,61,64\nFactor=1000033,60,61\n", 2},
                    ChangeCase{"lines_appended_twice", append_a_line, 2, 0,
                               "Factor=1000003,61,64\nFactor=1000033,60,61\nFactor=1000033,60,61\n",
                               3},
                    // The new content is copied whole, and the appended twin after the
                    // line that ran stays as it was, for a run of its own.
                    ChangeCase{"same_assignment_appended", append_the_same_assignment, 1, 0,
                               "Factor=1000003,61,64\nFactor=1000003,60,64\n", 2},
                    ChangeCase{"replaced_by_a_file_of_the_same_size", replace_by_a_new_file, 1, 5,
                               "Factor=1000033,60,64\n", 2},
                    ChangeCase{"rewritten_in_place_to_the_same_size", rewrite_in_place, 1, 5,
                               "Factor=1000033,60,64\n", 2},
                    // A work file that never holds still is left as it is, with every
                    // line appended to it.
                    ChangeCase{"changed_on_every_attempt", append_a_line, 1000, MODIFY_CANT_RENAME,
                               "Factor=1000003,60,64\n" +
                                   repeated("Factor=1000033,60,61\n", WORK_REWRITE_ATTEMPTS),
                               WORK_REWRITE_ATTEMPTS}));

TEST(Rewrite, ConcurrentAppenderLosesNoLine) {
  // Another program appends lines while the work file is rewritten again and
  // again: every line it appended is there once at the end, and every line
  // of the work file is kept.
  // A rewrite (copy and flush) takes a millisecond or two, an append comes
  // every 8: appends land in some copies and not in others.
  ScratchDir dir;
  std::string body;
  for (int i = 0; i < 2500; i++) body += "# filler line " + std::to_string(i) + "\n";
  write_file("worktodo.ini", "Factor=1000003,60,95\n" + body);
  const int lines = 120;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < lines; i++) {
      std::string line = "# appended " + std::to_string(i) + "\n";
      int fd = open("worktodo.ini", O_WRONLY | O_APPEND);
      if (fd >= 0) {
        if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) break;
        close(fd);
      }
      usleep(8000);
    }
    done = true;
  });
  int lo = 60, rewrites = 0;
  while (!done) {
    int result = modify_assignment("worktodo.ini", "", 1000003, lo, 95, 121 - lo);
    // A work file that changed on every attempt is left unchanged, which
    // loses nothing either.
    ASSERT_TRUE(result == MODIFY_DONE || result == MODIFY_CANT_RENAME) << result;
    if (result == MODIFY_DONE) {
      lo = 121 - lo;
      rewrites++;
    }
  }
  appender.join();
  EXPECT_GT(rewrites, 2);
  std::string after = read_file("worktodo.ini");
  std::string head = "Factor=1000003," + std::to_string(lo) + ",95\n" + body;
  ASSERT_EQ(after.compare(0, head.size(), head), 0);
  std::string tail = after.substr(head.size());
  for (int i = 0; i < lines; i++) {
    std::string line = "# appended " + std::to_string(i) + "\n";
    size_t at = tail.find(line);
    EXPECT_NE(at, std::string::npos) << "lost: " << line;
    if (at != std::string::npos) tail.erase(at, line.size());
  }
  EXPECT_EQ(tail, "") << "left over or duplicated";
}

// A work file that is a symbolic link: the file it names is rewritten, beside
// itself, and every link stays a link.
namespace {

struct LinkCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> links;  // link, target ("@": the scratch dir)
  const char *file;                                        // the file at the end of the chain
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

std::string at_scratch(std::string text, const std::string &scratch) {
  if (!text.empty() && text[0] == '@') text = scratch + text.substr(1);
  return text;
}

std::string link_target(const std::string &link) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "(not a link)" : std::string(buf, (size_t)n);
}

bool is_there(const std::string &name) {
  struct stat info;
  return lstat(name.c_str(), &info) == 0;
}

}  // namespace

class LinkedWorkFile : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkedWorkFile, TargetIsRewrittenAndTheLinkStays) {
  const LinkCase &c = GetParam();
  ScratchDir dir;
  mkdir("store", 0755);
  mkdir("queue", 0755);
  write_file(c.file, "keep\nFactor=1000003,60,64\n");
  for (const auto &link : c.links) {
    ASSERT_EQ(symlink(at_scratch(link.second, dir.path()).c_str(), link.first.c_str()), 0);
  }
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61), 0);
  EXPECT_EQ(read_file(c.file), "keep\nFactor=1000003,61,64\n");
  for (const auto &link : c.links) {
    EXPECT_EQ(link_target(link.first), at_scratch(link.second, dir.path())) << link.first;
  }
  for (const char *temp : {WORK_TEMP_FILE, "store/" WORK_TEMP_FILE, "queue/" WORK_TEMP_FILE}) {
    EXPECT_FALSE(is_there(temp)) << temp;
  }
  // And again through the rewritten file.
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 61, 64, 0), 0);
  EXPECT_EQ(read_file(c.file), "keep\n");
  EXPECT_EQ(link_target("worktodo.ini"), at_scratch(c.links[0].second, dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedWorkFile,
    testing::Values(
        LinkCase{"same_directory", {{"worktodo.ini", "real.ini"}}, "real.ini"},
        LinkCase{"other_directory", {{"worktodo.ini", "store/real.ini"}}, "store/real.ini"},
        LinkCase{"absolute_target", {{"worktodo.ini", "@/store/real.ini"}}, "store/real.ini"},
        // A relative target is taken from its own link's directory.
        LinkCase{"chain_of_relative_links",
                 {{"worktodo.ini", "queue/next.ini"}, {"queue/next.ini", "../store/real.ini"}},
                 "store/real.ini"}));

// A symbolic link planted at the temporary file's name is removed, not
// followed: what it points to is never written, nor created.
TEST(Rewrite, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  const struct {
    const char *name, *workfile, *temp, *points_to;
    bool victim_exists;
  } cases[] = {
      {"to_a_file", "worktodo.ini", WORK_TEMP_FILE, "victim.txt", true},
      {"dangling", "worktodo.ini", WORK_TEMP_FILE, "created.txt", false},
      {"beside_a_linked_work_file", "store/real.ini", "store/" WORK_TEMP_FILE, "../victim.txt",
       true},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    mkdir("store", 0755);
    write_file(c.workfile, "Factor=1000003,60,64\n");
    if (strcmp(c.workfile, "worktodo.ini") != 0) symlink(c.workfile, "worktodo.ini");
    if (c.victim_exists) write_file("victim.txt", "precious\n");
    ASSERT_EQ(symlink(c.points_to, c.temp), 0);
    EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61), 0) << c.name;
    EXPECT_EQ(read_file(c.workfile), "Factor=1000003,61,64\n") << c.name;
    if (c.victim_exists) {
      EXPECT_EQ(read_file("victim.txt"), "precious\n") << c.name;
    } else {
      EXPECT_FALSE(is_there("created.txt")) << c.name;
      EXPECT_FALSE(is_there("store/created.txt")) << c.name;
    }
    EXPECT_FALSE(is_there(c.temp)) << c.name;
  }
}

TEST(Rewrite, RewrittenWorkFileHasTheModeFopenGives) {
  for (mode_t mask : {022, 002, 077}) {
    ScratchDir dir;
    write_file("worktodo.ini", "Factor=1000003,60,64\n");
    chmod("worktodo.ini", 0600);
    mode_t previous = umask(mask);
    int result = modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61);
    umask(previous);
    EXPECT_EQ(result, 0);
    struct stat info;
    ASSERT_EQ(stat("worktodo.ini", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}
