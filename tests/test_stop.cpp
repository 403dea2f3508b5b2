// Stopping on request: the signal handlers (the first signal asks, the
// second ends the process at once, but never in the middle of a file's
// replacement), where tf stops in a range and what it says, the resume from
// its checkpoint, and the assignment loop, which neither starts a stage nor
// rewrites the work file once a stop was requested.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/common/stop_signal.h"
#include "host/driver/assignment_loop.h"
#include "host/driver/device_setup.h"
#include "host/files/checkpoint.h"
#include "host/files/workfile_write.h"
#include "host/run/k_range.h"
#include "host/run/range_stop.h"
#include "host/run/tf.h"
#include "host/sieve/sieve.h"
#include "tests/test_support.h"

namespace {

struct ChildRun {
  std::string out;
  int exit_code;  // -1 when it did not exit by itself
};

// Runs fn in a child process with the handlers installed, its standard
// output read back; the child ends with exit code 0 after fn.
ChildRun in_child(const std::function<void()> &fn) {
  int fds[2];
  ChildRun run{"", -1};
  if (pipe(fds) != 0) return run;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    stop_signals_install();
    fn();
    fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

const char *kAskInt =
    "SIGINT received: stopping after the class at hand (another one stops at once)\n";
const char *kAskTerm =
    "SIGTERM received: stopping after the class at hand (another one stops at once)\n";

}  // namespace

// The requests' numbers are the signals', which the exit codes and the
// tests below rely on.
TEST(StopSignal, NumbersAreThoseOfTheSignals) {
  EXPECT_EQ(STOP_INTERRUPT, SIGINT);
  EXPECT_EQ(STOP_TERMINATE, SIGTERM);
}

TEST(StopSignal, FirstAsksAndTheSecondEndsAtOnceWithItsCode) {
  const struct {
    int first, second, code;
    const char *out;
  } cases[] = {
      {SIGINT, SIGINT, 130, "SIGINT received again: stopped at once\n"},
      {SIGINT, SIGTERM, 143, "SIGTERM received again: stopped at once\n"},
      {SIGTERM, SIGINT, 130, "SIGINT received again: stopped at once\n"},
  };
  for (const auto &c : cases) {
    ChildRun run = in_child([&] {
      raise(c.first);
      printf("asked: %d, exit code %d\n", stop_requested(), stop_exit_code());
      fflush(stdout);
      raise(c.second);
      printf("not reached\n");
    });
    EXPECT_EQ(run.exit_code, c.code);
    EXPECT_EQ(run.out, std::string(c.first == SIGINT ? kAskInt : kAskTerm) +
                           "asked: " + std::to_string(c.first) + ", exit code " +
                           std::to_string(128 + c.first) + "\n" + c.out);
  }
}

TEST(StopSignal, OneSignalOnlyAsks) {
  ChildRun run = in_child([] {
    raise(SIGTERM);
    printf("goes on\n");
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string(kAskTerm) + "goes on\n");
}

// A second signal during a file's replacement ends the process only when the
// outermost hold ends.
TEST(StopSignal, HoldDefersTheImmediateStopToItsEnd) {
  ChildRun run = in_child([] {
    raise(SIGINT);
    stop_hold_begin();
    stop_hold_begin();
    raise(SIGINT);
    printf("inner hold\n");
    stop_hold_end();
    printf("outer hold\n");
    stop_hold_end();
    printf("not reached\n");
  });
  EXPECT_EQ(run.exit_code, 130);
  EXPECT_EQ(run.out, std::string(kAskInt) +
                         "inner hold\nouter hold\nSIGINT received again: stopped at once\n");
}

// The tests below set the request without a signal.
namespace {

struct StopRequest {
  explicit StopRequest(int signal_number) { stop_request_set(signal_number); }
  ~StopRequest() { stop_request_set(0); }
};

}  // namespace

TEST(StopAfterClass, OnlyWhileATestedClassIsStillToCome) {
  const unsigned int exp = 60000991;
  const uint64_t k_min = 0;
  int last_tested = -1, before_it = -1;
  for (int c = 0; c < CLASS_COUNT; c++) {
    if (class_can_hold_factors(exp, k_min + (uint64_t)c)) {
      before_it = last_tested;
      last_tested = c;
    }
  }
  ASSERT_GT(before_it, 0);
  test_run m;
  const report_sink quiet = m.sink();
  int stop = -1;
  // No request: never.
  EXPECT_EQ(capture_stdout([&] {
              stop = stop_after_class(&quiet, exp, 37, 38, k_min, before_it, CLASS_COUNT - 1, true);
            }),
            "");
  EXPECT_EQ(stop, 0);
  StopRequest request(SIGINT);
  // After the last tested class the range ends as usual.
  EXPECT_EQ(capture_stdout([&] {
              stop =
                  stop_after_class(&quiet, exp, 37, 38, k_min, last_tested, CLASS_COUNT - 1, true);
            }),
            "");
  EXPECT_EQ(stop, 0);
  // The line says what the checkpoint on disk gives the next start: the
  // class at hand, an earlier one (the last ones failed), or nothing (none
  // of this range is there).
  const std::string earlier = std::to_string(before_it - 1);
  const struct {
    int printmode;
    bool checkpoints;
    int on_disk;  // the class of this range's checkpoint on disk; -1 none, -2 another range's
    std::string text;
  } cases[] = {
      {0, true, before_it, "; the checkpoint M60000991.ckp resumes it at the next start\n"},
      {0, false, -1,
       "; without a checkpoint the range restarts from its beginning at the next start\n"},
      {1, true, before_it, "; the checkpoint M60000991.ckp resumes it at the next start\n"},
      {0, true, before_it - 1,
       "; the last checkpoint that was written, M60000991.ckp after class " + earlier +
           ", resumes it from there at the next start\n"},
      {0, true, -1,
       "; no checkpoint of it is on disk, so the range restarts from its beginning at the next "
       "start\n"},
      {0, true, -2,
       "; no checkpoint of it is on disk, so the range restarts from its beginning at the next "
       "start\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    if (c.on_disk >= 0) save_checkpoint(exp, 37, 38, c.on_disk, 0);
    if (c.on_disk == -2) save_checkpoint(exp, 38, 39, before_it, 0);
    m.config.print_mode = c.printmode;
    const report_sink sink = m.sink();
    std::string out = capture_stdout([&] {
      stop = stop_after_class(&sink, exp, 37, 38, k_min, before_it, CLASS_COUNT - 1, c.checkpoints);
    });
    EXPECT_EQ(stop, 1);
    // The compact print mode ends its progress line first.
    EXPECT_EQ(out, std::string(c.printmode == 1 ? "\n" : "") + "stopped after class " +
                       std::to_string(before_it) + " of M60000991 from 2^37 to 2^38" + c.text)
        << c.on_disk;
  }
}

namespace {

// A run of tf on the CPU device in this process, set up from the settings
// file of the current directory: 0, or what device_setup gave.
int set_up_tf(test_run *m) {
  write_file("tovrik.ini", "GridSize=0\nSievePrimes=25000\n");
  *m = test_run(RUN_NORMAL);
  int setup = m->set_up_device();
  m->depth.upper_limit = sieve_primes_limit(60000991);
  return setup;
}

int first_tested_class(unsigned int exp) {
  for (int c = 0; c < CLASS_COUNT; c++) {
    if (class_can_hold_factors(exp, (uint64_t)c)) return c;
  }
  return -1;
}

}  // namespace

// tf itself, on the CPU device in this process: a request stops the range
// after the first class it tests, with the checkpoint of that class (or, with
// Checkpoints=0, none), and no summary; the next run resumes there and ends
// with the range's two factors.
TEST(StopInTf, StopsAfterTheClassAtHandAndResumesFromItsCheckpoint) {
  for (int checkpoints : {1, 0}) {
    ScratchDir dir;
    static test_run m;
    int setup = set_up_tf(&m);
#ifndef TOVRIK_CPU_BUILD
    // The GPU build runs this only where there is a device to run on.
    if (setup != 0) GTEST_SKIP() << "no usable CUDA device for real runs of tf";
#endif
    ASSERT_EQ(setup, 0);
    m.config.checkpoints = checkpoints;
    const tf_request range = {60000991, 37, 38, KERNEL_AUTO, 0, "", false};
    const int first_tested = first_tested_class(60000991);
    tf_outcome result = tf_done(-1);
    std::string out;
    {
      StopRequest request(SIGINT);
      out = capture_stdout([&] { result = tf(&range, m.context()); });
    }
    EXPECT_EQ(result.end, TF_STOPPED);
    const std::string stopped = "stopped after class " + std::to_string(first_tested) +
                                " of M60000991 from 2^37 to 2^38; " +
                                (checkpoints ? "the checkpoint M60000991.ckp resumes it at the "
                                               "next start\n"
                                             : "without a checkpoint the range restarts from its "
                                               "beginning at the next start\n");
    ASSERT_GE(out.size(), stopped.size());
    EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped) << out;
    EXPECT_EQ(out.find("found "), std::string::npos);
    EXPECT_FALSE(file_exists("results.txt"));
    int cls = -1, factors = -1;
    EXPECT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), checkpoints);
    if (checkpoints) {
      EXPECT_EQ(cls, first_tested);
      EXPECT_EQ(factors, 0);
      out = capture_stdout([&] { result = tf(&range, m.context()); });
      EXPECT_EQ(result.end, TF_DONE);
      EXPECT_EQ(result.factors, 2);
      EXPECT_NE(out.find("last finished class was: " + std::to_string(first_tested) + "\n"),
                std::string::npos);
      EXPECT_FALSE(file_exists("M60000991.ckp"));
    }
    pipeline_release(&m.pipeline);
  }
}

// A directory at the checkpoint's temporary name: the first class's
// checkpoint fails. After one warning and the count, the stop line says
// that the range restarts from its beginning, as nothing else resumes it.
TEST(StopInTf, WithoutACheckpointWrittenTheStopLineSaysTheRangeRestarts) {
  ScratchDir dir;
  static test_run m;
  int setup = set_up_tf(&m);
#ifndef TOVRIK_CPU_BUILD
  if (setup != 0) GTEST_SKIP() << "no usable CUDA device for real runs of tf";
#endif
  ASSERT_EQ(setup, 0);
  m.config.checkpoints = 1;
  ASSERT_EQ(mkdir("M60000991.ckp.new", 0755), 0);
  const tf_request range = {60000991, 37, 38, KERNEL_AUTO, 0, "", false};
  tf_outcome result = tf_done(-1);
  std::string out;
  {
    StopRequest request(SIGINT);
    out = capture_stdout([&] { result = tf(&range, m.context()); });
  }
  EXPECT_EQ(result.end, TF_STOPPED);
  const std::string end =
      "WARNING, could not write checkpoint file \"M60000991.ckp\"\n"
      "1 checkpoint(s) could not be written to \"M60000991.ckp\"\n"
      "stopped after class " +
      std::to_string(first_tested_class(60000991)) +
      " of M60000991 from 2^37 to 2^38; no checkpoint of it is on disk, so "
      "the range restarts from its beginning at the next start\n";
  ASSERT_GE(out.size(), end.size()) << out;
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  EXPECT_EQ(out.find("WARNING"), out.size() - end.size()) << out;
  EXPECT_FALSE(file_exists("M60000991.ckp"));
  pipeline_release(&m.pipeline);
}

// What a range finds at its checkpoint's name instead of its checkpoint. A
// truncated, an empty and an altered one are moved aside whole, with one
// warning, and the range checkpoints again: a stop resumes from the new
// checkpoint, and the range's end removes it and leaves the old one where it
// was put. Another range's stays as it was, and the range then writes none.
TEST(StopInTf, ADamagedCheckpointIsMovedAsideAndTheRangeCheckpointsAgain) {
  const std::string own = "60000991 37 38 4620 0.17-Win !!!TEST!!! pelvo: 1500 0 ";
  char crc[16];
  snprintf(crc, sizeof crc, "%08X", checkpoint_crc32(own.c_str(), (int)own.size() - 1));
  const std::string whole = own + crc;
  std::string other = whole;
  other.replace(9, 5, "38 39");
  snprintf(crc, sizeof crc, "%08X", checkpoint_crc32(other.c_str(), (int)other.size() - 9));
  other.replace(other.size() - 8, 8, crc);
  const struct {
    const char *name;
    std::string content;
    bool moved;
  } cases[] = {
      {"truncated", whole.substr(0, 40), true},
      {"empty", "", true},
      {"altered", whole.substr(0, 47) + "1501" + whole.substr(51), true},
      {"other_range", other, false},
  };
  const int first_tested = first_tested_class(60000991);
  for (const auto &c : cases) {
    ScratchDir dir;
    static test_run m;
    int setup = set_up_tf(&m);
#ifndef TOVRIK_CPU_BUILD
    if (setup != 0) GTEST_SKIP() << "no usable CUDA device for real runs of tf";
#endif
    ASSERT_EQ(setup, 0);
    m.config.checkpoints = 1;
    write_file("M60000991.ckp", c.content);
    int cls = -1, factors = -1;
    ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), 0) << c.name;
    ASSERT_EQ(load_checkpoint(60000991, 38, 39, &cls, &factors), c.moved ? 0 : 1) << c.name;
    const tf_request range = {60000991, 37, 38, KERNEL_AUTO, 0, "", false};
    tf_outcome result = tf_done(-1);
    std::string out;
    {
      StopRequest request(SIGINT);
      out = capture_stdout([&] { result = tf(&range, m.context()); });
    }
    EXPECT_EQ(result.end, TF_STOPPED) << c.name;
    size_t warning = out.find("WARNING");
    ASSERT_NE(warning, std::string::npos) << c.name << out;
    EXPECT_EQ(out.find("WARNING", warning + 1), std::string::npos) << c.name << out;
    const std::string stopped = "stopped after class " + std::to_string(first_tested) +
                                " of M60000991 from 2^37 to 2^38; " +
                                (c.moved ? "the checkpoint M60000991.ckp resumes it at the next "
                                           "start\n"
                                         : "without a checkpoint the range restarts from its "
                                           "beginning at the next start\n");
    ASSERT_GE(out.size(), stopped.size()) << c.name;
    EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped) << c.name << out;
    if (!c.moved) {
      EXPECT_NE(out.find("is the checkpoint of M60000991 from 2^38 to 2^39"), std::string::npos)
          << out;
      EXPECT_EQ(read_file("M60000991.ckp"), c.content);
      EXPECT_FALSE(file_exists("M60000991.ckp.damaged"));
      pipeline_release(&m.pipeline);
      continue;
    }
    EXPECT_NE(out.find("it is moved to \"M60000991.ckp.damaged\""), std::string::npos) << out;
    EXPECT_EQ(read_file("M60000991.ckp.damaged"), c.content) << c.name;
    ASSERT_EQ(load_checkpoint(60000991, 37, 38, &cls, &factors), 1) << c.name;
    EXPECT_EQ(cls, first_tested);
    // The next start resumes from the new checkpoint, without a word about
    // the old one.
    out = capture_stdout([&] { result = tf(&range, m.context()); });
    EXPECT_EQ(result.end, TF_DONE) << c.name;
    EXPECT_EQ(result.factors, 2) << c.name;
    EXPECT_NE(out.find("last finished class was: " + std::to_string(first_tested) + "\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << c.name << out;
    EXPECT_FALSE(file_exists("M60000991.ckp"));
    EXPECT_EQ(read_file("M60000991.ckp.damaged"), c.content) << c.name;
    pipeline_release(&m.pipeline);
  }
}

namespace {

std::vector<std::vector<int>> tf_calls, modify_calls;
std::vector<tf_outcome> tf_results;
int ask_at_call = -1;  // the tf call during which a stop is asked for

tf_outcome fake_tf(const tf_request *r, tf_context *) {
  tf_calls.push_back({r->bit_min, r->bit_max});
  size_t i = tf_calls.size() - 1;
  if ((int)i == ask_at_call) stop_request_set(SIGTERM);
  return i < tf_results.size() ? tf_results[i] : tf_done(0);
}

int fake_modify(const char *, const char *, unsigned int, int lo, int bit_max, int new_bit_min) {
  modify_calls.push_back({lo, bit_max, new_bit_min});
  return 0;
}

void reset(std::vector<tf_outcome> results, int ask_at) {
  tf_calls.clear();
  modify_calls.clear();
  tf_results = results;
  ask_at_call = ask_at;
  stop_request_set(0);
}

test_run stage_stuff() { return loop_run(1, 1, 250); }

}  // namespace

// 66362159 from 2^64 to 2^68 runs in the stages 64..67 and 67..68.
TEST(StopInTheLoop, StagesAndRewritesAfterARequest) {
  const stage_ops ops = {fake_tf, fake_modify};
  const struct {
    const char *name;
    std::vector<tf_outcome> results;
    int ask_at;
    int tf_calls, modify_calls;
    const char *out;
  } cases[] = {
      // tf stopped in the first stage: no rewrite, no second stage.
      {"stopped_in_a_stage", {tf_ended(TF_STOPPED)}, 0, 1, 0, ""},
      // The first stage ended just as the stop was asked for: it is
      // recorded in the work file, the second is not begun.
      {"asked_as_a_stage_ended",
       {tf_done(0)},
       0,
       1,
       1,
       "stopped before M66362159 from 2^67 to 2^68 was started\n"},
      // Asked for before the assignment began (in the self-test, say).
      {"asked_before", {}, -2, 0, 0, "stopped before M66362159 from 2^64 to 2^67 was started\n"},
  };
  for (const auto &c : cases) {
    reset(c.results, c.ask_at);
    if (c.ask_at == -2) stop_request_set(SIGTERM);
    test_run m = stage_stuff();
    const assignment job = {66362159, 64, 68, ""};
    assignment_end result = ASSIGNMENT_DONE;
    std::string out =
        capture_stdout([&] { result = run_assignment(&ops, m.context(), &job, 1, NULL); });
    EXPECT_EQ(result, ASSIGNMENT_STOPPED) << c.name;
    EXPECT_EQ((int)tf_calls.size(), c.tf_calls) << c.name;
    EXPECT_EQ((int)modify_calls.size(), c.modify_calls) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  stop_request_set(0);
}

// The whole loop: the work file keeps the stopped assignment, and the exit
// code is 128 + the number of the signal that asked for the stop.
TEST(StopInTheLoop, WorkFileKeepsTheStoppedAssignmentAndTheCodeNamesTheSignal) {
  ScratchDir dir;
  ASSERT_EQ(sieve_setup(), 0);
  const std::string work = "Factor=1000003,60,61\nFactor=1000033,60,61\n";
  write_file("worktodo.ini", work);
  const struct {
    int signal_number;
    bool during_tf;  // else before the loop began
    const char *out;
  } cases[] = {
      {SIGINT, false,
       "got assignment: exp=1000003 bit_min=60 bit_max=61\n"
       "stopped before M1000003 from 2^60 to 2^61 was started\n"},
      {SIGTERM, false,
       "got assignment: exp=1000003 bit_min=60 bit_max=61\n"
       "stopped before M1000003 from 2^60 to 2^61 was started\n"},
      {SIGTERM, true, "got assignment: exp=1000003 bit_min=60 bit_max=61\n"},
  };
  for (const auto &c : cases) {
    reset({c.during_tf ? tf_ended(TF_STOPPED) : tf_done(0)}, c.during_tf ? 0 : -1);
    if (!c.during_tf) stop_request_set(c.signal_number);
    const stage_ops ops = {fake_tf, modify_assignment};
    test_run m = stage_stuff();
    cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
    int code = -1;
    std::string out = capture_stdout([&] { code = assignment_loop(&ops, m.context(), &options); });
    EXPECT_EQ(code, 128 + c.signal_number);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ((int)tf_calls.size(), c.during_tf ? 1 : 0);
    EXPECT_EQ(read_file("worktodo.ini"), work);
    stop_request_set(0);
  }
  sieve_release();
}
