// worktodo.add and the work file's lock: the merge in a table of contents,
// a merge ended between any two of its steps (and its recovery ended again),
// a merge killed at random moments while lines keep coming, a worktodo.add
// that cannot be read, failures that keep the lines for the next try, and
// the waits for "<work file>.lck" (removed after a while, stale, left by a
// killed tovrik), before a merge and before the rewrite after a stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/driver/assignment_loop.h"
#include "host/files/work_add.h"
#include "host/files/work_lock.h"
#include "host/files/workfile_read.h"
#include "host/files/workfile_write.h"
#include "host/run/tf.h"
#include "host/sieve/sieve.h"
#include "tests/test_support.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

// No file of a merge is left behind once it is done.
void expect_no_leftovers(const std::string &dir = "") {
  EXPECT_FALSE(file_exists(dir + WORK_ADD_FILE));
  EXPECT_FALSE(file_exists(dir + WORK_ADD_TAKEN_FILE));
  EXPECT_FALSE(file_exists(dir + WORK_ADD_MERGED_FILE));
  EXPECT_FALSE(file_exists(dir + WORK_ADD_UNDERWAY_FILE));
  EXPECT_FALSE(file_exists(dir + "worktodo.ini.lck"));
  EXPECT_FALSE(file_exists(dir + "worktodo.add.lck"));
}

std::string merge(const char *workfile = "worktodo.ini", int *result = nullptr) {
  return capture_stdout([&] {
    int r = merge_work_add(workfile);
    if (result != nullptr) *result = r;
  });
}

void append_file(const std::string &name, const std::string &text) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
}

struct MergeCase {
  const char *name;
  bool work_exists;
  std::string work, add, expected;
  int lines;  // -1: nothing is added and nothing printed
};

class Merges : public testing::TestWithParam<MergeCase> {};

}  // namespace

TEST_P(Merges, WorkFileAndMessage) {
  const MergeCase &c = GetParam();
  ScratchDir dir;
  if (c.work_exists) write_file("worktodo.ini", c.work);
  write_file(WORK_ADD_FILE, c.add);
  int result = -1;
  std::string out = merge("worktodo.ini", &result);
  if (c.lines < 0) {
    EXPECT_EQ(result, WORK_ADD_NOTHING);
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_exists("worktodo.ini"), c.work_exists);
  } else {
    EXPECT_EQ(result, WORK_ADD_DONE);
    EXPECT_EQ(out, "added " + std::to_string(c.lines) +
                       " line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  }
  if (file_exists("worktodo.ini")) {
    EXPECT_EQ(read_file("worktodo.ini"), c.expected);
  }
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Merges,
    testing::Values(
        MergeCase{"appended", true, "Factor=1000003,60,64\n",
                  "Factor=N/A,1000033,60,61\nFactor=1000037,60,61\n",
                  "Factor=1000003,60,64\nFactor=N/A,1000033,60,61\nFactor=1000037,60,61\n", 2},
        MergeCase{"no_work_file_yet", false, "", "Factor=1000033,60,61\n", "Factor=1000033,60,61\n",
                  1},
        MergeCase{"empty_work_file", true, "", "Factor=1000033,60,61\n", "Factor=1000033,60,61\n",
                  1},
        MergeCase{"work_file_without_its_last_line_end", true, "Factor=1000003,60,64",
                  "Factor=1000033,60,61\n", "Factor=1000003,60,64\nFactor=1000033,60,61\n", 1},
        MergeCase{"last_added_line_gets_a_line_end", true, "Factor=1000003,60,64\n",
                  "Factor=1000033,60,61\nFactor=1000037,60,61",
                  "Factor=1000003,60,64\nFactor=1000033,60,61\nFactor=1000037,60,61\n", 2},
        MergeCase{"carriage_returns_stay_and_a_final_one_is_completed", true,
                  "Factor=1000003,60,64\r\n", "Factor=1000033,60,61\r\nFactor=1000037,60,61\r",
                  "Factor=1000003,60,64\r\nFactor=1000033,60,61\r\nFactor=1000037,60,61\r\n", 2},
        MergeCase{"malformed_lines_go_in_as_they_are", true, "Factor=1000003,60,64\n",
                  std::string("garbage\nFactor=1,2\n\nx\0y\n", 24),
                  std::string("Factor=1000003,60,64\ngarbage\nFactor=1,2\n\nx\0y\n", 45), 4},
        MergeCase{"byte_order_mark_of_the_add_file_is_dropped", true,
                  kBom + "Factor=1000003,60,64\n", kBom + "Factor=1000033,60,61\n",
                  kBom + "Factor=1000003,60,64\nFactor=1000033,60,61\n", 1},
        MergeCase{"work_file_of_a_byte_order_mark_alone", true, kBom, "Factor=1000033,60,61\n",
                  kBom + "Factor=1000033,60,61\n", 1},
        MergeCase{"empty_add_file_changes_nothing", true, "Factor=1000003,60,64", "",
                  "Factor=1000003,60,64", -1},
        MergeCase{"add_file_of_a_byte_order_mark_alone", true, "Factor=1000003,60,64\n", kBom,
                  "Factor=1000003,60,64\n", -1},
        MergeCase{"empty_add_file_creates_no_work_file", false, "", "", "", -1}),
    [](const testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

TEST(WorkAdd, NothingToAddTouchesNothing) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64");
  struct stat before, after;
  ASSERT_EQ(stat("worktodo.ini", &before), 0);
  int result = -1;
  EXPECT_EQ(merge("worktodo.ini", &result), "");
  EXPECT_EQ(result, WORK_ADD_NOTHING);
  ASSERT_EQ(stat("worktodo.ini", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  expect_no_leftovers();
}

// The reader sees the merged lines as it sees any: it warns about those that
// are no assignment and takes the first valid one.
TEST(WorkAdd, ReaderWarnsAboutAMergedLineThatIsNoAssignment) {
  ScratchDir dir;
  write_file("worktodo.ini", "# mine\n");
  write_file(WORK_ADD_FILE, "Factor=1000033,60\nFactor=1000033,60,61\n");
  merge();
  unsigned int exp = 0;
  int lo = 0, hi = 0;
  std::string out = capture_stdout(
      [&] { EXPECT_EQ(get_next_assignment("worktodo.ini", &exp, &lo, &hi), ASSIGNMENT_FOUND); });
  EXPECT_EQ(out,
            "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: doesn't begin with Factor=\n"
            "WARNING: ignoring line 2 in \"worktodo.ini\"! Reason: invalid format\n");
  EXPECT_EQ(exp, 1000033u);
}

TEST(WorkAdd, WorkFileInAnotherDirectoryTakesTheAddFileBesideIt) {
  ScratchDir dir;
  mkdir("queue", 0755);
  write_file("queue/worktodo.ini", "Factor=1000003,60,64\n");
  write_file("queue/" WORK_ADD_FILE, "Factor=1000033,60,61\n");
  write_file(WORK_ADD_FILE, "Factor=1000037,60,61\n");  // another folder's
  EXPECT_EQ(merge("queue/worktodo.ini"),
            "added 1 line(s) of \"queue/worktodo.add\" to \"queue/worktodo.ini\"\n");
  EXPECT_EQ(read_file("queue/worktodo.ini"), "Factor=1000003,60,64\nFactor=1000033,60,61\n");
  EXPECT_EQ(read_file(WORK_ADD_FILE), "Factor=1000037,60,61\n");
  EXPECT_FALSE(file_exists("queue/" WORK_ADD_FILE));
  EXPECT_FALSE(file_exists("queue/" WORK_ADD_MERGED_FILE));
  EXPECT_FALSE(file_exists("queue/worktodo.ini.lck"));
}

// As with a rewrite, the file a linked work file names gets the lines, beside
// itself, and the link stays.
TEST(WorkAdd, LinkedWorkFileKeepsItsLink) {
  ScratchDir dir;
  mkdir("store", 0755);
  write_file("store/real.ini", "Factor=1000003,60,64\n");
  ASSERT_EQ(symlink("store/real.ini", "worktodo.ini"), 0);
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  merge();
  struct stat info;
  ASSERT_EQ(lstat("worktodo.ini", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read_file("store/real.ini"), "Factor=1000003,60,64\nFactor=1000033,60,61\n");
  EXPECT_FALSE(file_exists("store/" WORK_ADD_MERGED_FILE));
  expect_no_leftovers();
}

namespace {

int end_at_step = 0;

// Runs a merge in a child process that ends itself right after step
// end_at_step (0: the merge runs to its end), as a kill at that moment would.
void merge_in_child(int step) {
  end_at_step = step;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_out = open("/dev/null", O_WRONLY);
    dup2(null_out, 1);
    work_add_step_hook = [](int s) {
      if (s == end_at_step) _exit(0);
    };
    merge_work_add("worktodo.ini");
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
}

}  // namespace

// A merge ended right after any of its steps, its recovery at the next start
// ended again after any step, and a client that meanwhile appends a line:
// once a merge runs to its end, every line is in the work file exactly once,
// in the order written.
TEST(WorkAdd, EndedBetweenAnyTwoStepsLosesNoLineAndDoublesNone) {
  const std::string work = "Factor=1000003,60,64\n";
  const std::string first = "Factor=N/A,1000033,60,61\nFactor=1000037,60,61\n";
  const std::string late = "Factor=1000039,60,61\n";
  for (int step = WORK_ADD_STEP_MARKED; step <= WORK_ADD_STEP_FINISHED; step++) {
    for (int again = 0; again <= WORK_ADD_STEP_FINISHED; again++) {
      ScratchDir dir;
      write_file("worktodo.ini", work);
      write_file(WORK_ADD_FILE, first);
      merge_in_child(step);
      append_file(WORK_ADD_FILE, late);
      merge_in_child(again);
      merge();
      EXPECT_EQ(read_file("worktodo.ini"), work + first + late)
          << "ended after step " << step << ", then after step " << again;
      expect_no_leftovers();
    }
  }
}

// A child plays both the client and tovrik: it appends one numbered line to
// worktodo.add and merges, again and again, and is killed at a random
// moment. After each kill a merge recovers; the work file must then hold
// lines 0 .. n-1 once each and in order, with n the lines written (one more
// when the kill came between a line's write and its count).
TEST(WorkAdd, KilledAtRandomMomentsLosesNoLineAndDoublesNone) {
  ScratchDir dir;
  write_file("worktodo.ini", "");
  volatile int *written = static_cast<volatile int *>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(written, MAP_FAILED);
  *written = 0;
  std::mt19937 rng(20240611);
  int expected_lines = 0;
  for (int round = 0; round < 60; round++) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      int null_out = open("/dev/null", O_WRONLY);
      dup2(null_out, 1);
      for (int i = *written;; i++) {
        char line[32];
        int length = snprintf(line, sizeof line, "line %d\n", i);
        int fd = open(WORK_ADD_FILE, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || write(fd, line, (size_t)length) != length) _exit(1);
        close(fd);
        *written = i + 1;
        merge_work_add("worktodo.ini");
      }
    }
    ASSERT_GT(pid, 0);
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The locks are in place with their owner's line from the moment they
    // exist: whatever the moment of the kill, a lock left behind names the
    // killed tovrik (and is removed by the next merge), never a half-written
    // one that would look like a client's and be waited for forever.
    const std::string owner = "tovrik " + std::to_string(pid) + "\n";
    for (const char *lock : {"worktodo.ini.lck", "worktodo.add.lck"}) {
      if (file_exists(lock)) {
        ASSERT_EQ(read_file(lock), owner) << lock << ", round " << round;
      }
    }
    merge();
    std::string expected;
    int n = 0;
    std::string text = read_file("worktodo.ini");
    for (; n <= *written; n++) {
      std::string line = "line " + std::to_string(n) + "\n";
      if (text.compare(expected.size(), line.size(), line) != 0) break;
      expected += line;
    }
    ASSERT_EQ(text, expected) << "round " << round;
    ASSERT_TRUE(n == *written || n == *written + 1) << n << " lines, " << *written << " written";
    *written = n;
    expected_lines = n;
    expect_no_leftovers();
  }
  EXPECT_GT(expected_lines, 0);
  munmap(const_cast<int *>(written), sizeof(int));
}

namespace {

struct UnreadableCase {
  const char *name;
  void (*make)();
  const char *reason;
};

class UnreadableAddFile : public testing::TestWithParam<UnreadableCase> {};

}  // namespace

// One WARNING, however often the loop comes by; worktodo.add stays as it is,
// and once it can be read its lines go in.
TEST_P(UnreadableAddFile, OneWarningAndLeftInPlace) {
  const UnreadableCase &c = GetParam();
  if (strcmp(c.name, "no_permission") == 0 && geteuid() == 0) {
    GTEST_SKIP() << "root reads a file without permissions";
  }
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  c.make();
  int result = -1;
  std::string out = merge("worktodo.ini", &result);
  out += merge();
  EXPECT_EQ(result, WORK_ADD_FAILED);
  EXPECT_EQ(out, std::string("WARNING: can't read \"worktodo.add\" (") + c.reason +
                     "); it stays as it is\n");
  EXPECT_TRUE(file_exists(WORK_ADD_FILE));
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
  EXPECT_FALSE(file_exists(WORK_ADD_TAKEN_FILE));
  EXPECT_FALSE(file_exists(WORK_ADD_MERGED_FILE));
  EXPECT_FALSE(file_exists("worktodo.ini.lck"));
  // Put right, it is merged, and a later failure is reported again.
  chmod(WORK_ADD_FILE, 0644);
  unlink(WORK_ADD_FILE);
  rmdir(WORK_ADD_FILE);
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  EXPECT_EQ(merge(), "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\nFactor=1000033,60,61\n");
  c.make();
  EXPECT_NE(merge().find("WARNING: can't read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableAddFile,
                         testing::Values(UnreadableCase{"directory",
                                                        [] { mkdir(WORK_ADD_FILE, 0755); },
                                                        "not a regular file"},
                                         UnreadableCase{"fifo", [] { mkfifo(WORK_ADD_FILE, 0644); },
                                                        "not a regular file"},
                                         UnreadableCase{"no_permission",
                                                        [] {
                                                          write_file(WORK_ADD_FILE,
                                                                     "Factor=1000033,60,61\n");
                                                          chmod(WORK_ADD_FILE, 0);
                                                        },
                                                        "Permission denied"}),
                         [](const testing::TestParamInfo<UnreadableCase> &info) {
                           return std::string(info.param.name);
                         });

// Something in the merged file's place: the lines stay in worktodo.add, with
// one warning.
TEST(WorkAdd, BlockedMergedFileKeepsTheLinesInTheAddFile) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  mkdir(WORK_ADD_MERGED_FILE, 0755);
  std::string out = merge();
  out += merge();
  EXPECT_EQ(out,
            "WARNING: can't add the lines of \"worktodo.add\" to \"worktodo.ini\" "
            "(\"__worktodo__.merge\" is not a regular file); they wait in \"worktodo.add\" for "
            "the next try\n");
  EXPECT_EQ(read_file(WORK_ADD_FILE), "Factor=1000033,60,61\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
  rmdir(WORK_ADD_MERGED_FILE);
  merge();
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\nFactor=1000033,60,61\n");
  expect_no_leftovers();
}

// A full disk while the merged file is written, after worktodo.add was
// taken: the lines wait in the taken file, and the next merge adds them once.
TEST(WorkAdd, FullDiskKeepsTheTakenLinesForTheNextTry) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  std::string out = capture_stdout([] {
    struct rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    struct rlimit limit = before;
    limit.rlim_cur = 1;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    int result = merge_work_add("worktodo.ini");
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(result, WORK_ADD_FAILED);
  });
  EXPECT_EQ(out,
            "WARNING: can't add the lines of \"worktodo.add\" to \"worktodo.ini\" (File too "
            "large); they wait in \"__worktodo__.add\" for the next try\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
  EXPECT_EQ(read_file(WORK_ADD_TAKEN_FILE), "Factor=1000033,60,61\n");
  // The taken lines first, then a client's next line.
  write_file(WORK_ADD_FILE, "Factor=1000037,60,61\n");
  EXPECT_EQ(merge(), "added 2 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"),
            "Factor=1000003,60,64\nFactor=1000033,60,61\nFactor=1000037,60,61\n");
  expect_no_leftovers();
}

// While it merges, tovrik holds the work file's lock and worktodo.add's,
// with its process id.
TEST(WorkLock, HeldWhileMerging) {
  ScratchDir dir;
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  static std::string seen, seen_add;
  seen = seen_add = "(none)";
  work_add_step_hook = [](int step) {
    if (step != WORK_ADD_STEP_WRITTEN) return;
    seen = read_file("worktodo.ini.lck");
    seen_add = read_file("worktodo.add.lck");
  };
  merge();
  work_add_step_hook = nullptr;
  EXPECT_EQ(seen, "tovrik " + std::to_string(getpid()) + "\n");
  EXPECT_EQ(seen_add, "tovrik " + std::to_string(getpid()) + "\n");
  expect_no_leftovers();
}

namespace {

// A client's lock, removed after 0.3 s by a thread that first notes what the
// work file holds then (before the merge or rewrite that waits for it).
struct ClientLock {
  explicit ClientLock(const std::string &content) {
    write_file("worktodo.ini.lck", content);
    remover = std::thread([this] {
      usleep(300000);
      work_at_removal = read_file("worktodo.ini");
      unlink("worktodo.ini.lck");
    });
  }
  ~ClientLock() {
    if (remover.joinable()) remover.join();
  }
  std::thread remover;
  std::string work_at_removal;
};

}  // namespace

// Whatever the lock holds, even a live tovrik's id, the merge waits until it
// is gone, says so once, and only then changes the work file.
TEST(WorkLock, MergeWaitsUntilTheLockIsGone) {
  const std::vector<std::string> contents = {"", "client 77\n",
                                             "tovrik " + std::to_string(getppid()) + "\n",
                                             "tovrik " + std::to_string(getpid()) + " and more\n"};
  for (const std::string &content : contents) {
    ScratchDir dir;
    write_file("worktodo.ini", "Factor=1000003,60,64\n");
    write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
    std::string out;
    std::string work_at_removal;
    {
      ClientLock lock(content);
      out = merge();
      lock.remover.join();
      work_at_removal = lock.work_at_removal;
    }
    EXPECT_EQ(out,
              "waiting for \"worktodo.ini.lck\" to go away... (if the program that holds it is "
              "gone, remove that file)\n"
              "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n")
        << content;
    EXPECT_EQ(work_at_removal, "Factor=1000003,60,64\n") << content;
    EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\nFactor=1000033,60,61\n");
    expect_no_leftovers();
  }
}

namespace {

tf_outcome stage_tf(const tf_request *, tf_context *) { return tf_done(0); }

}  // namespace

// The rewrite after a stage waits for the lock as the merge does.
TEST(WorkLock, RewriteAfterAStageWaitsUntilTheLockIsGone) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  test_run m = loop_run(1, 1, 0);
  const stage_ops ops = {stage_tf, modify_assignment};
  const assignment job = {1000003, 60, 61, ""};
  std::string out, work_at_removal;
  {
    ClientLock lock("client 77\n");
    out = capture_stdout(
        [&] { EXPECT_EQ(run_assignment(&ops, m.context(), &job, 1, NULL), ASSIGNMENT_DONE); });
    lock.remover.join();
    work_at_removal = lock.work_at_removal;
  }
  EXPECT_EQ(out,
            "waiting for \"worktodo.ini.lck\" to go away... (if the program that holds it is "
            "gone, remove that file)\n");
  EXPECT_EQ(work_at_removal, "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000033,60,61\n");
  EXPECT_FALSE(file_exists("worktodo.ini.lck"));
}

// tovrik killed while it held the lock: the next start removes that lock at
// once instead of waiting a minute for it to grow stale.
TEST(WorkLock, LockOfAnEndedTovrikIsRemoved) {
  ScratchDir dir;
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  waitpid(pid, nullptr, 0);
  write_file("worktodo.ini.lck", "tovrik " + std::to_string(pid) + "\n");
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  EXPECT_EQ(merge(), "WARNING: \"worktodo.ini.lck\" was left by tovrik process " +
                         std::to_string(pid) +
                         ", which has ended; removing it\n"
                         "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000033,60,61\n");
  expect_no_leftovers();
}

// A lock that someone else put up after tovrik's was removed is theirs:
// tovrik's release leaves it.
TEST(WorkLock, ReleaseLeavesAnotherProgramsLock) {
  ScratchDir dir;
  work_lock lock;
  work_lock_take("worktodo.ini", &lock);
  ASSERT_EQ(lock.held, 1);
  unlink("worktodo.ini.lck");
  write_file("worktodo.ini.lck", "client 77\n");
  work_lock_release(&lock);
  EXPECT_EQ(read_file("worktodo.ini.lck"), "client 77\n");
}

// The loop adds worktodo.add before it reads the work file, each time.
TEST(WorkAdd, TheLoopAddsBeforeItReads) {
  ScratchDir dir;
  ASSERT_EQ(sieve_setup(), 0);
  write_file(WORK_ADD_FILE, "Factor=1000003,60,61\n");
  static std::vector<unsigned int> exponents;
  exponents.clear();
  // The first assignment's run brings a line of its own, as a client would.
  auto tf_adding = [](const tf_request *r, tf_context *) {
    exponents.push_back(r->exp);
    if (exponents.size() == 1) write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
    return tf_done(0);
  };
  const stage_ops ops = {tf_adding, modify_assignment};
  test_run m = loop_run(1, 1, 250);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  sieve_release();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exponents, (std::vector<unsigned int>{1000003, 1000033}));
  EXPECT_EQ(out,
            "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"
            "got assignment: exp=1000003 bit_min=60 bit_max=61\n"
            "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"
            "got assignment: exp=1000033 bit_min=60 bit_max=61\n"
            "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.ini\"\n");
  expect_no_leftovers();
}

namespace {

struct SlowWriterCase {
  const char *name;
  unsigned interval_us;
  int lines;
  bool in_a_process;  // else a thread of this one
};

class SlowWriter : public testing::TestWithParam<SlowWriterCase> {};

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; i++) text += "Factor=" + std::to_string(1000003 + 2 * i) + ",60,61\n";
  return text;
}

// Opens worktodo.add for appending and writes one line a pause, keeping it
// open all the while, as a client may.
void write_slowly(unsigned interval_us, int lines) {
  int fd = open(WORK_ADD_FILE, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  for (int i = 0; i < lines; i++) {
    std::string line = numbered_lines(i, i + 1);
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) break;
    usleep(interval_us);
  }
  close(fd);
}

}  // namespace

// A merge that comes while a writer keeps worktodo.add open waits until it is
// closed (and says so), and then adds every line the writer wrote.
TEST_P(SlowWriter, KeepingTheAddFileOpenLosesNoLine) {
  const SlowWriterCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", "# mine\n");
  pid_t child = -1;
  std::thread writer;
  fflush(stdout);
  if (c.in_a_process) {
    child = fork();
    if (child == 0) {
      write_slowly(c.interval_us, c.lines);
      _exit(0);
    }
    ASSERT_GT(child, 0);
  } else {
    writer = std::thread(write_slowly, c.interval_us, c.lines);
  }
  // The writer's first line is in.
  for (int i = 0; i < 1000 && (!file_exists(WORK_ADD_FILE) || read_file(WORK_ADD_FILE).empty());
       i++) {
    usleep(1000);
  }
  std::string out = merge();
  if (c.in_a_process) {
    waitpid(child, nullptr, 0);
  } else {
    writer.join();
  }
  out += merge();
  EXPECT_EQ(out,
            "waiting for \"worktodo.add\" to be closed by the program that writes it...\n"
            "added " +
                std::to_string(c.lines) + " line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "# mine\n" + numbered_lines(0, c.lines));
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(Pauses, SlowWriter,
                         testing::Values(SlowWriterCase{"thread_50ms", 50000, 6, false},
                                         SlowWriterCase{"process_50ms", 50000, 6, true},
                                         SlowWriterCase{"thread_500ms", 500000, 3, false},
                                         SlowWriterCase{"process_500ms", 500000, 3, true}),
                         [](const testing::TestParamInfo<SlowWriterCase> &info) {
                           return std::string(info.param.name);
                         });

// A reader that keeps worktodo.add open (a volunteer's "tail -f") does not
// hold off the merge.
TEST(WorkAdd, ReaderThatKeepsTheAddFileOpenIsNoWriter) {
  ScratchDir dir;
  write_file(WORK_ADD_FILE, "Factor=1000033,60,61\n");
  int reader = open(WORK_ADD_FILE, O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(merge(), "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  close(reader);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000033,60,61\n");
  expect_no_leftovers();
}

namespace {

std::thread late_writer;

}  // namespace

// A writer that opens worktodo.add just as it is taken (its open waits for
// the merge, which has looked at the file already): what it writes into the
// taken file then is added too, once it has closed it.
TEST(WorkAdd, WriterThatOpensAsTheFileIsTakenLosesNoLine) {
  ScratchDir dir;
  write_file("worktodo.ini", "# mine\n");
  write_file(WORK_ADD_FILE, numbered_lines(0, 1));
  work_add_step_hook = [](int step) {
    if (step != WORK_ADD_STEP_MARKED) return;
    late_writer = std::thread([] {
      int fd = open(WORK_ADD_FILE, O_WRONLY | O_APPEND);
      if (fd < 0) return;
      std::string line = numbered_lines(1, 2);
      if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) perror("write");
      usleep(50000);
      close(fd);
    });
    // Its open is under way, and waits.
    usleep(100000);
  };
  std::string out = merge();
  work_add_step_hook = nullptr;
  late_writer.join();
  out += merge();
  EXPECT_NE(out.find("added 2 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file("worktodo.ini"), "# mine\n" + numbered_lines(0, 2));
  expect_no_leftovers();
}

namespace {

struct LeftFilesCase {
  const char *name;
  bool merged, underway, add;
  std::string expected_work;
  const char *out;
};

class LeftFiles : public testing::TestWithParam<LeftFilesCase> {};

}  // namespace

// What a start finds of a merge: a __worktodo__.add that no merge made (put
// there by hand, or its __worktodo__.merge removed) is added, before a
// worktodo.add; one with __worktodo__.underway and without
// __worktodo__.merge is in the work file already and is only removed.
TEST_P(LeftFiles, TakenFileIsAddedOnceOrRemoved) {
  const LeftFilesCase &c = GetParam();
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  write_file(WORK_ADD_TAKEN_FILE, "Factor=1000033,60,61\n");
  if (c.merged) write_file(WORK_ADD_MERGED_FILE, "half");
  if (c.underway) write_file(WORK_ADD_UNDERWAY_FILE, "");
  if (c.add) write_file(WORK_ADD_FILE, "Factor=1000037,60,61\n");
  EXPECT_EQ(merge(), c.out);
  EXPECT_EQ(read_file("worktodo.ini"), c.expected_work);
  EXPECT_EQ(merge(), "");
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftFiles,
    testing::Values(LeftFilesCase{"taken_alone", false, false, false,
                                  "Factor=1000003,60,64\nFactor=1000033,60,61\n",
                                  "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"},
                    LeftFilesCase{
                        "taken_alone_then_a_new_add", false, false, true,
                        "Factor=1000003,60,64\nFactor=1000033,60,61\nFactor=1000037,60,61\n",
                        "added 2 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"},
                    LeftFilesCase{"taken_and_merged", true, false, false,
                                  "Factor=1000003,60,64\nFactor=1000033,60,61\n",
                                  "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"},
                    LeftFilesCase{"taken_merged_and_underway", true, true, false,
                                  "Factor=1000003,60,64\nFactor=1000033,60,61\n",
                                  "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"},
                    LeftFilesCase{"taken_and_underway_is_in_already", false, true, false,
                                  "Factor=1000003,60,64\n", ""},
                    LeftFilesCase{"taken_and_underway_then_a_new_add", false, true, true,
                                  "Factor=1000003,60,64\nFactor=1000037,60,61\n",
                                  "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"}),
    [](const testing::TestParamInfo<LeftFilesCase> &info) { return std::string(info.param.name); });
