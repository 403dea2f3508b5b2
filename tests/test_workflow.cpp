// Whole runs (label e2e) of the program as volunteers run it: Ctrl-C in the
// middle of a range and the resume at the next start (which must record
// what an uninterrupted run records, byte for byte), checkpoints that
// cannot be written (from the start, and from the middle of a range before
// a Ctrl-C), a second signal that stops at once, a second instance in the
// same folder, and a client's lock that is waited for.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "host/files/checkpoint.h"
#include "host/run/k_range.h"
#include "tests/test_support.h"

namespace {

const std::string kSettings = "SievePrimes=25000\nGridSize=0\nNumStreams=3\nCPUStreams=3\n";
const std::string kAssignment = "Factor=60000991,37,38\n";

// results.txt of an uninterrupted run of this work file, in a folder of its
// own.
std::string uninterrupted_results(const std::string &work) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.ini", work);
  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return read_file("results.txt");
}

// Waits, for at most ten minutes (a slow machine's self-test), until the log
// holds the text; false if it never does.
bool wait_for_log(const std::string &log, const std::string &text) {
  for (int i = 0; i < 120000; i++) {
    if (read_file(log).find(text) != std::string::npos) return true;
    usleep(5000);
  }
  return false;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The temporary files of the program's replacements and the work file's
// lock: none may be left when a run has ended.
std::set<std::string> half_written_files() {
  std::set<std::string> files;
  DIR *d = opendir(".");
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string name = e->d_name;
    auto ends_with = [&](const std::string &end) {
      return name.size() >= end.size() &&
             name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (name.rfind("__worktodo__", 0) == 0 || ends_with(".new") || ends_with(".tmp") ||
        ends_with(".lck")) {
      files.insert(name);
    }
  }
  closedir(d);
  return files;
}

std::string tail_of(const std::string &text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

// The volunteer's client has put the assignment into worktodo.add; Ctrl-C
// comes while the range runs. The run finishes the class at hand, says where
// it stopped, keeps the work file as it is and ends with 130; the next start
// resumes after that class and records what an uninterrupted run records.
TEST(Workflow, CtrlCStopsAfterTheClassAndTheNextStartResumesThere) {
  const std::string expected = uninterrupted_results(kAssignment);
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  write_file("worktodo.add", kAssignment);
  pid_t pid = start_program_logging({}, "tovrik.log");
  ASSERT_GT(pid, 0);
  bool running = wait_for_log("tovrik.log", "/4620 |");
  kill(pid, SIGINT);
  EXPECT_EQ(wait_exit_code(pid), 130);
  ASSERT_TRUE(running) << "no progress line within ten minutes";
  std::string log = read_file("tovrik.log");
  EXPECT_NE(log.find("added 1 line(s) of \"worktodo.add\" to \"worktodo.ini\"\n"),
            std::string::npos);
  EXPECT_NE(log.find("SIGINT received: stopping after the class at hand (another one stops at "
                     "once)\n"),
            std::string::npos);
  int cls = -1, factors = -1;
  ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), 1);
  const std::string stopped = "stopped after class " + std::to_string(cls) +
                              " of M60000991 from 2^37 to 2^38; the checkpoint M60000991.ckp "
                              "resumes it at the next start\n";
  EXPECT_EQ(tail_of(log, stopped.size()), stopped) << tail_of(log, 500);
  EXPECT_EQ(read_file("worktodo.ini"), kAssignment);
  EXPECT_FALSE(file_exists("worktodo.add"));
  EXPECT_EQ(half_written_files(), std::set<std::string>{});

  ProgramRun r = run_program({});
  EXPECT_EQ(r.exit_code, 0) << tail_of(r.out, 500);
  EXPECT_NE(r.out.find("last finished class was: " + std::to_string(cls) + "\n"),
            std::string::npos);
  EXPECT_EQ(read_file("results.txt"), expected);
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_FALSE(file_exists("M60000991.ckp"));
  EXPECT_EQ(half_written_files(), std::set<std::string>{});
}

namespace {

const char kCantWrite[] = "WARNING, could not write checkpoint file \"M60000991.ckp\"\n";

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace

// A directory at the checkpoint's temporary name from the start: not one
// checkpoint of the range can be written. One warning and, at the range's
// end, the count of every class that can hold factors; the range is
// recorded, and no checkpoint is said to be left behind, as none was
// written.
TEST(Workflow, ARangeWithoutACheckpointWarnsOnceAndCountsThem) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  ASSERT_EQ(mkdir("M60000991.ckp.new", 0755), 0);
  ProgramRun r = run_program({"-tf", "60000991", "36", "37"});
  EXPECT_EQ(r.exit_code, 0) << tail_of(r.out, 500);
  int classes = 0;
  for (int c = 0; c < CLASS_COUNT; c++) classes += class_can_hold_factors(60000991, (uint64_t)c);
  EXPECT_EQ(count_of(r.out, kCantWrite), 1u) << tail_of(r.out, 500);
  const std::string counted =
      std::to_string(classes) + " checkpoint(s) could not be written to \"M60000991.ckp\"\n";
  EXPECT_EQ(count_of(r.out, counted), 1u) << tail_of(r.out, 500);
  EXPECT_LT(r.out.find(kCantWrite), r.out.find(counted));
  EXPECT_EQ(r.out.find("can't delete"), std::string::npos) << tail_of(r.out, 500);
  EXPECT_NE(read_file("results.txt").find("no factor for M60000991 from 2^36 to 2^37"),
            std::string::npos);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
}

// The checkpoints fail from the middle of a range on (a directory appears
// at the temporary name), and Ctrl-C comes after the warning. The stop line
// names the last checkpoint that was written, which is the one on disk, and
// the next start, the directory gone, resumes from it.
TEST(Workflow, CtrlCAfterCheckpointsFailedNamesTheLastOneWritten) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  // A range of a few seconds, so that the folder can change under it.
  const std::vector<std::string> args = {"-tf", "60000991", "61", "62"};
  pid_t pid = start_program_logging(args, "tovrik.log");
  ASSERT_GT(pid, 0);
  int cls = -1, factors = -1;
  bool checkpointed = false;
  for (int i = 0; i < 120000 && !checkpointed; i++) {
    checkpointed = load_checkpoint(60000991, 61, 62, &cls, &factors) == 1 && cls > 0;
    if (!checkpointed) usleep(1000);
  }
  // The temporary file of a write in progress holds the name for a moment.
  bool blocked = false;
  for (int i = 0; i < 10000 && checkpointed && !blocked; i++) {
    blocked = mkdir("M60000991.ckp.new", 0755) == 0;
    if (!blocked) usleep(100);
  }
  bool warned = blocked && wait_for_log("tovrik.log", kCantWrite);
  kill(pid, SIGINT);
  EXPECT_EQ(wait_exit_code(pid), 130);
  ASSERT_TRUE(warned) << tail_of(read_file("tovrik.log"), 500);
  std::string log = read_file("tovrik.log");
  ASSERT_EQ(load_checkpoint(60000991, 61, 62, &cls, &factors), 1);
  EXPECT_EQ(count_of(log, kCantWrite), 1u) << tail_of(log, 500);
  const std::string last = "; the last checkpoint that was written, M60000991.ckp after class " +
                           std::to_string(cls) + ", resumes it from there at the next start\n";
  ASSERT_EQ(tail_of(log, last.size()), last) << tail_of(log, 500);
  // Before it, the count of the run of failures, and the class it stopped
  // after, which is later than the checkpoint's.
  const size_t stop_line = log.rfind("stopped after class ");
  ASSERT_NE(stop_line, std::string::npos);
  const size_t count_line = log.rfind('\n', stop_line - 2) + 1;
  EXPECT_NE(log.find(" checkpoint(s) could not be written to \"M60000991.ckp\"\n", count_line),
            std::string::npos)
      << tail_of(log, 500);
  EXPECT_GT(atoi(log.c_str() + count_line), 0) << tail_of(log, 500);
  EXPECT_GT(atoi(log.c_str() + stop_line + strlen("stopped after class ")), cls);
  EXPECT_EQ(half_written_files(), std::set<std::string>{"M60000991.ckp.new"});

  ASSERT_EQ(rmdir("M60000991.ckp.new"), 0);
  ProgramRun r = run_program(args);
  EXPECT_EQ(r.exit_code, 0) << tail_of(r.out, 500);
  EXPECT_NE(r.out.find("last finished class was: " + std::to_string(cls) + "\n"), std::string::npos)
      << tail_of(r.out, 500);
  EXPECT_EQ(r.out.find("could not write checkpoint"), std::string::npos) << tail_of(r.out, 500);
  EXPECT_NE(read_file("results.txt").find(" for M60000991 from 2^61 to 2^62 "), std::string::npos);
  EXPECT_FALSE(file_exists("M60000991.ckp"));
  EXPECT_EQ(half_written_files(), std::set<std::string>{});
}

// In -tf mode a second SIGTERM, once the first was noted, ends the run at
// once with 143, in the middle of a class of minutes: no line about a
// stopped class, no checkpoint (no class was finished) and nothing
// half-written.
TEST(Workflow, SecondSigtermStopsAtOnceAndLeavesNothingHalfWritten) {
  SKIP_UNDER_WINE("a SIGTERM ends a Windows program under Wine at once; it has no handler for it");
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  pid_t pid = start_program_logging({"-tf", "60000991", "74", "75"}, "tovrik.log");
  ASSERT_GT(pid, 0);
  bool running = wait_for_log("tovrik.log", "    class | candidates |");
  kill(pid, SIGTERM);
  // Two signals sent at once may arrive as one: the second goes once the
  // first is noted.
  bool noted = running && wait_for_log("tovrik.log", "SIGTERM received: ");
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit_code(pid), 143);
  ASSERT_TRUE(noted) << tail_of(read_file("tovrik.log"), 500);
  std::string log = read_file("tovrik.log");
  const std::string end =
      "SIGTERM received: stopping after the class at hand (another one stops at once)\n"
      "SIGTERM received again: stopped at once\n";
  EXPECT_EQ(tail_of(log, end.size()), end);
  EXPECT_EQ(log.find("/4620 |"), std::string::npos) << "the class was finished first";
  EXPECT_EQ(half_written_files(), std::set<std::string>{});
  EXPECT_FALSE(file_exists("M60000991.ckp"));
  EXPECT_FALSE(file_exists("results.txt"));
}

// A second start in the folder of a running tovrik is refused before it
// does anything, naming the first; once the first is killed, a start works.
TEST(Workflow, SecondInstanceInTheFolderIsRefusedUntilTheFirstIsGone) {
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  const std::string work = "Factor=60003037,31,32\n";
  write_file("worktodo.ini", work);
  // A long range, so that the first is still running when the second starts.
  pid_t first = start_program_logging({"-tf", "60000991", "74", "75"}, "tovrik.log");
  ASSERT_GT(first, 0);
  // The lock names the process id the program has. Under Wine that is the
  // Windows id, which only the lock tells, not the Linux one of the start.
  std::string id = std::to_string(first) + "\n";
  bool locked = false;
  for (int i = 0; i < 12000 && !locked; i++) {
    std::string text = read_file("tovrik.lock");
    if (program_under_wine() && text.size() > 1 && text.back() == '\n') id = text;
    locked = text == id;
    if (!locked) usleep(5000);
  }
  EXPECT_TRUE(locked);
  ProgramRun second = run_program({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "ERROR: another tovrik (process " + id.substr(0, id.size() - 1) +
                            ") is running in this folder\n");
  EXPECT_EQ(read_file("worktodo.ini"), work);
  EXPECT_FALSE(file_exists("results.txt"));
  // What writes nothing needs no lock.
  ProgramRun version = run_program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  kill(first, SIGKILL);
  EXPECT_EQ(wait_exit_code(first), 128 + SIGKILL);
  ProgramRun third = run_program({});
  EXPECT_EQ(third.exit_code, 0) << tail_of(third.out, 500);
  EXPECT_NE(read_file("results.txt").find("found 2 factor(s) for M60003037 from 2^31 to 2^32"),
            std::string::npos);
  EXPECT_EQ(read_file("worktodo.ini"), "");
}

// The client holds worktodo.ini.lck, minutes old, across its network calls.
// tovrik waits for it and never takes it: a SIGTERM during the wait ends the
// run at once with 143, with nothing merged; the next start waits again, and
// goes on once the client removes its lock.
TEST(Workflow, ClientLockIsWaitedForAndAStopDuringTheWaitMergesNothing) {
  SKIP_UNDER_WINE("a SIGTERM ends a Windows program under Wine at once; it has no handler for it");
  ScratchDir dir;
  write_file("tovrik.ini", kSettings);
  const std::string work = "Factor=60003037,31,32\n";
  write_file("worktodo.add", work);
  write_file("worktodo.ini.lck", "");
  struct timeval old[2];
  gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 75;
  old[1] = old[0];
  ASSERT_EQ(utimes("worktodo.ini.lck", old), 0);
  const std::string waiting = "waiting for \"worktodo.ini.lck\" to go away...";

  pid_t pid = start_program_logging({}, "tovrik.log");
  ASSERT_GT(pid, 0);
  bool waited = wait_for_log("tovrik.log", waiting);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit_code(pid), 143);
  ASSERT_TRUE(waited) << tail_of(read_file("tovrik.log"), 500);
  const std::string end =
      "SIGTERM received: stopping after the class at hand (another one stops at once)\n"
      "stopped while waiting for \"worktodo.ini.lck\"; nothing was added to \"worktodo.ini\"\n";
  EXPECT_EQ(tail_of(read_file("tovrik.log"), end.size()), end);
  EXPECT_EQ(read_file("worktodo.add"), work);
  EXPECT_FALSE(file_exists("worktodo.ini"));
  EXPECT_FALSE(file_exists("results.txt"));
  EXPECT_EQ(half_written_files(), std::set<std::string>{"worktodo.ini.lck"});

  pid = start_program_logging({}, "tovrik2.log");
  ASSERT_GT(pid, 0);
  waited = wait_for_log("tovrik2.log", waiting);
  EXPECT_FALSE(file_exists("results.txt"));
  EXPECT_EQ(read_file("worktodo.add"), work);
  unlink("worktodo.ini.lck");
  EXPECT_EQ(wait_exit_code(pid), 0);
  ASSERT_TRUE(waited);
  EXPECT_EQ(read_file("tovrik2.log").find("stale"), std::string::npos);
  EXPECT_NE(read_file("results.txt").find("found 2 factor(s) for M60003037 from 2^31 to 2^32"),
            std::string::npos);
  EXPECT_EQ(read_file("worktodo.ini"), "");
  EXPECT_EQ(half_written_files(), std::set<std::string>{});
}
