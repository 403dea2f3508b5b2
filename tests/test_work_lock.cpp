// The client programs' locks, worktodo.ini.lck and worktodo.add.lck: a lock
// of another program is waited for however old it is, and never taken; a
// stop request ends the wait at once, with nothing merged and the run ended
// as a stopped one; the reports of a long wait; worktodo.add.lck kept as
// worktodo.ini.lck is, without holding one lock while waiting for the
// other; and the locks of tovrik's own that a process left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/common/stop_signal.h"
#include "host/driver/assignment_loop.h"
#include "host/files/work_add.h"
#include "host/files/work_lock.h"
#include "host/files/workfile_write.h"
#include "host/run/tf.h"
#include "tests/test_support.h"

namespace {

const std::string kWork = "Factor=1000003,60,64\n";
const std::string kAdd = "Factor=1000033,60,61\n";
const std::string kWaitIni =
    "waiting for \"worktodo.ini.lck\" to go away... (if the program that holds it is gone, "
    "remove that file)\n";
const std::string kWaitAdd =
    "waiting for \"worktodo.add.lck\" to go away... (if the program that holds it is gone, "
    "remove that file)\n";
const std::string kAdded = "added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n";

void set_age(const std::string &name, int seconds) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimes(name.c_str(), times), 0);
}

// Another program's lock, its time stamp set into the past; a thread removes
// it once `after_us` have passed (or when the fixture ends), noting first
// what the files looked like then.
struct ForeignLock {
  ForeignLock(const std::string &lock_name, const std::string &content, int age_seconds,
              unsigned after_us)
      : name(lock_name) {
    write_file(name, content);
    set_age(name, age_seconds);
    remover = std::thread([this, after_us] {
      for (unsigned waited = 0; waited < after_us && !done; waited += 5000) usleep(5000);
      work_at_removal = file_exists("worktodo.ini") ? read_file("worktodo.ini") : "(none)";
      add_at_removal = file_exists(WORK_ADD_FILE) ? read_file(WORK_ADD_FILE) : "(none)";
      other_lock_at_removal =
          file_exists(name == "worktodo.ini.lck" ? "worktodo.add.lck" : "worktodo.ini.lck");
      content_at_removal = read_file(name);
      unlink(name.c_str());
    });
  }
  ~ForeignLock() { finish(); }
  void finish() {
    done = true;
    if (remover.joinable()) remover.join();
  }
  std::string name;
  std::atomic<bool> done{false};
  std::thread remover;
  std::string work_at_removal, add_at_removal, content_at_removal;
  bool other_lock_at_removal = false;
};

std::string merge(int *result = nullptr) {
  return capture_stdout([&] {
    int r = merge_work_add("worktodo.ini");
    if (result != nullptr) *result = r;
  });
}

}  // namespace

// A client's lock, minutes old (the client is in its network calls), is
// waited for, not taken: the work file and worktodo.add are untouched while
// it exists, the lock keeps its content, and the merge goes on once the
// client removes it. The ages span the minute that used to make a lock
// stale, and a time stamp in the future.
TEST(ForeignLockWait, OldLockIsWaitedForAndTheMergeGoesOnWhenItGoes) {
  const struct {
    const char *content;
    int age_seconds;
  } cases[] = {{"", 75}, {"client 77\n", 3 * 60}, {"tovrik 1 2\n", 24 * 3600}, {"x", -3600}};
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("worktodo.ini", kWork);
    write_file(WORK_ADD_FILE, kAdd);
    std::string out;
    ForeignLock lock("worktodo.ini.lck", c.content, c.age_seconds, 300000);
    out = merge();
    lock.finish();
    EXPECT_EQ(out, kWaitIni + kAdded) << c.age_seconds;
    EXPECT_EQ(lock.work_at_removal, kWork) << c.age_seconds;
    EXPECT_EQ(lock.add_at_removal, kAdd) << c.age_seconds;
    EXPECT_EQ(lock.content_at_removal, c.content) << c.age_seconds;
    EXPECT_EQ(read_file("worktodo.ini"), kWork + kAdd);
    EXPECT_FALSE(file_exists(WORK_ADD_FILE));
    EXPECT_FALSE(file_exists("worktodo.ini.lck"));
  }
}

// The rewrite after a stage waits for an old lock as the merge does.
TEST(ForeignLockWait, RewriteAfterAStageWaitsForAnOldLock) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  test_run m = loop_run(1, 1, 0);
  const stage_ops ops = {[](const tf_request *, tf_context *) { return tf_done(0); },
                         modify_assignment};
  const assignment job = {1000003, 60, 61, ""};
  ForeignLock lock("worktodo.ini.lck", "client 77\n", 10 * 60, 300000);
  std::string out = capture_stdout(
      [&] { EXPECT_EQ(run_assignment(&ops, m.context(), &job, 1, NULL), ASSIGNMENT_DONE); });
  lock.finish();
  EXPECT_EQ(out, kWaitIni);
  EXPECT_EQ(lock.work_at_removal, "Factor=1000003,60,61\nFactor=1000033,60,61\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000033,60,61\n");
}

// A wait that goes on is reported again every period (ten minutes in the
// program, a tenth of a second here), with the minutes it has lasted.
TEST(ForeignLockWait, LongWaitIsReportedEveryPeriod) {
  ScratchDir dir;
  write_file(WORK_ADD_FILE, kAdd);
  work_lock_report_us = 100000;
  ForeignLock lock("worktodo.ini.lck", "client 77\n", 0, 450000);
  std::string out = merge();
  lock.finish();
  work_lock_report_us = WORK_LOCK_REPORT_MINUTES * 60ULL * 1000000ULL;
  std::string expected = kWaitIni;
  for (int minutes = 10; minutes <= 30; minutes += 10) {
    expected += "still waiting for \"worktodo.ini.lck\" to go away after " +
                std::to_string(minutes) +
                " minutes (if the program that holds it is gone, remove that file)\n";
  }
  EXPECT_EQ(out.compare(0, expected.size(), expected), 0) << out;
  EXPECT_EQ(out.substr(out.size() - kAdded.size()), kAdded) << out;
  EXPECT_EQ(read_file("worktodo.ini"), kAdd);
}

namespace {

// Asks for a stop as a first Ctrl-C would, after a moment.
struct LateStop {
  explicit LateStop(int signal_number) {
    asker = std::thread([signal_number] {
      usleep(200000);
      stop_request_set(signal_number);
    });
  }
  ~LateStop() {
    if (asker.joinable()) asker.join();
    stop_request_set(0);
  }
  std::thread asker;
};

}  // namespace

// A stop while the merge waits for either lock ends the wait at once: the
// lock is still there (it goes only seconds later), nothing is merged, and
// worktodo.add stays as it is.
TEST(ForeignLockWait, StopEndsTheWaitAtOnceAndNothingIsMerged) {
  for (const std::string name : {"worktodo.ini.lck", "worktodo.add.lck"}) {
    ScratchDir dir;
    write_file("worktodo.ini", kWork);
    write_file(WORK_ADD_FILE, kAdd);
    ForeignLock lock(name, "client 77\n", 5 * 60, 20000000);
    int result = -1;
    std::string out;
    {
      LateStop stop(SIGTERM);
      out = merge(&result);
    }
    bool lock_still_there = file_exists(name);
    lock.finish();
    EXPECT_TRUE(lock_still_there) << name;
    EXPECT_EQ(result, WORK_ADD_STOPPED) << name;
    EXPECT_EQ(out, (name == "worktodo.ini.lck" ? kWaitIni : kWaitAdd) +
                       "stopped while waiting for \"" + name +
                       "\"; nothing was added to \"worktodo.ini\"\n");
    EXPECT_EQ(read_file("worktodo.ini"), kWork);
    EXPECT_EQ(read_file(WORK_ADD_FILE), kAdd);
    EXPECT_FALSE(file_exists(WORK_ADD_TAKEN_FILE));
    EXPECT_FALSE(file_exists(WORK_ADD_MERGED_FILE));
    EXPECT_FALSE(file_exists("worktodo.ini.lck"));
    EXPECT_FALSE(file_exists("worktodo.add.lck"));
  }
}

// So does a stop while the merge waits for a writer that keeps worktodo.add
// open: its lines stay in worktodo.add for the next start.
TEST(ForeignLockWait, StopEndsTheWaitForAWriter) {
  ScratchDir dir;
  write_file("worktodo.ini", kWork);
  std::atomic<bool> finish{false};
  std::thread writer([&finish] {
    int fd = open(WORK_ADD_FILE, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, kAdd.data(), kAdd.size()) != (ssize_t)kAdd.size()) perror("write");
    for (int i = 0; i < 4000 && !finish; i++) usleep(5000);
    close(fd);
  });
  while (!file_exists(WORK_ADD_FILE) || read_file(WORK_ADD_FILE).empty()) usleep(1000);
  int result = -1;
  std::string out;
  {
    LateStop stop(SIGINT);
    out = merge(&result);
  }
  finish = true;
  writer.join();
  EXPECT_EQ(result, WORK_ADD_STOPPED);
  EXPECT_EQ(out,
            "waiting for \"worktodo.add\" to be closed by the program that writes it...\n"
            "stopped while waiting for \"worktodo.add\"; nothing was added to \"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), kWork);
  EXPECT_EQ(read_file(WORK_ADD_FILE), kAdd);
  EXPECT_FALSE(file_exists(WORK_ADD_TAKEN_FILE));
  EXPECT_FALSE(file_exists("worktodo.ini.lck"));
  EXPECT_FALSE(file_exists("worktodo.add.lck"));
}

// In the loop, a stop during the merge's wait ends the run as a stopped run
// ends, with 128 + the signal's number, before any assignment is read; a
// stop during the wait before the rewrite after a stage leaves the work file
// as it is and says that the range is done.
TEST(ForeignLockWait, StopDuringTheWaitEndsTheLoopAsAStoppedRun) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,61\n");
  write_file(WORK_ADD_FILE, kAdd);
  static int tf_calls;
  tf_calls = 0;
  const stage_ops ops = {[](const tf_request *, tf_context *) {
                           tf_calls++;
                           return tf_done(0);
                         },
                         modify_assignment};
  test_run m = loop_run(1, 1, 0);
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  int code = -1;
  std::string out;
  {
    ForeignLock lock("worktodo.ini.lck", "client 77\n", 5 * 60, 20000000);
    LateStop stop(SIGINT);
    out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
  }
  EXPECT_EQ(code, 130);
  EXPECT_EQ(tf_calls, 0);
  EXPECT_EQ(out, kWaitIni +
                     "stopped while waiting for \"worktodo.ini.lck\"; nothing was added to "
                     "\"worktodo.ini\"\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,61\n");
  EXPECT_EQ(read_file(WORK_ADD_FILE), kAdd);

  unlink(WORK_ADD_FILE);
  const assignment job = {1000003, 60, 61, ""};
  assignment_end end = ASSIGNMENT_DONE;
  {
    ForeignLock lock("worktodo.ini.lck", "client 77\n", 5 * 60, 20000000);
    LateStop stop(SIGTERM);
    out = capture_stdout([&] { end = run_assignment(&ops, m.context(), &job, 1, NULL); });
  }
  EXPECT_EQ(end, ASSIGNMENT_STOPPED);
  EXPECT_EQ(out, kWaitIni +
                     "stopped while waiting for \"worktodo.ini.lck\"; M1000003 from 2^60 to 2^61 "
                     "is done, but \"worktodo.ini\" still lists it\n");
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,61\n");
}

// worktodo.add.lck: worktodo.add is neither read nor taken while a client
// holds it, and the work file's lock is not held meanwhile (a client that
// takes worktodo.ini.lck while it holds worktodo.add.lck is not kept
// waiting); once it goes, the lines go in, under both locks.
TEST(AddLockWait, AddFileIsLeftAloneWhileTheClientWritesIt) {
  ScratchDir dir;
  write_file("worktodo.ini", kWork);
  write_file(WORK_ADD_FILE, kAdd);
  ForeignLock lock("worktodo.add.lck", "", 2 * 60, 300000);
  // The client adds a line while it holds its lock.
  std::thread client([] {
    usleep(100000);
    int fd = open(WORK_ADD_FILE, O_WRONLY | O_APPEND);
    if (fd >= 0) {
      if (write(fd, "Factor=1000037,60,61\n", 21) != 21) perror("write");
      close(fd);
    }
  });
  std::string out = merge();
  client.join();
  lock.finish();
  EXPECT_EQ(out, kWaitAdd + "added 2 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n");
  EXPECT_EQ(lock.add_at_removal, kAdd + "Factor=1000037,60,61\n");
  EXPECT_EQ(lock.work_at_removal, kWork);
  EXPECT_FALSE(lock.other_lock_at_removal);
  EXPECT_EQ(read_file("worktodo.ini"), kWork + kAdd + "Factor=1000037,60,61\n");
  EXPECT_FALSE(file_exists("worktodo.ini.lck"));
  EXPECT_FALSE(file_exists("worktodo.add.lck"));
}

// Locks of tovrik's own that no process holds any more: one of an ended
// process, and one that names this very process, which does not hold it (an
// earlier process of the same id left it). Both are removed with a warning,
// of either file, before a merge and on the way past when there is nothing
// to merge, and so is the file the lock was written to before its link.
TEST(OwnLock, LeftByAnEndedProcessIsRemoved) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  for (const pid_t pid : {ended, getpid()}) {
    for (const std::string name : {"worktodo.ini.lck", "worktodo.add.lck"}) {
      for (bool with_add : {true, false}) {
        ScratchDir dir;
        write_file(name, "tovrik " + std::to_string(pid) + "\n");
        set_age(name, 3600);
        // The file it was written to before its link, left by the kill.
        const std::string own = name + "." + std::to_string(pid) + ".tmp";
        write_file(own, "tovrik " + std::to_string(pid) + "\n");
        if (with_add) write_file(WORK_ADD_FILE, kAdd);
        EXPECT_EQ(merge(), "WARNING: \"" + name + "\" was left by tovrik process " +
                               std::to_string(pid) + ", which has ended; removing it\n" +
                               (with_add ? kAdded : ""))
            << name << " " << pid;
        EXPECT_FALSE(file_exists(name));
        EXPECT_FALSE(file_exists(own));
        EXPECT_EQ(file_exists("worktodo.ini"), with_add);
      }
    }
  }
}

// A lock this process holds is its own: a second look at it (the other lock
// of a pair) does not take it for one left behind.
TEST(OwnLock, HeldLockIsNotTakenForALeftOne) {
  ScratchDir dir;
  work_lock held;
  ASSERT_EQ(work_lock_take("worktodo.ini", &held), WORK_LOCK_HELD);
  std::string out = capture_stdout([] { work_lock_clear_ended("worktodo.ini"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file("worktodo.ini.lck"), "tovrik " + std::to_string(getpid()) + "\n");
  work_lock_release(&held);
  EXPECT_FALSE(file_exists("worktodo.ini.lck"));
  // Its content was in place before its name: no file of the making is left.
  struct stat info;
  EXPECT_NE(lstat(("worktodo.ini.lck." + std::to_string(getpid()) + ".tmp").c_str(), &info), 0);
}
