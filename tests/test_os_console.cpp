// The console of the platform layer on POSIX: the output set-up (every
// finished line reaches a pipe at once, where the C library would keep it
// in a full buffer), the handler's write past that buffer, the immediate
// exit, and the stop requests' handler: the kinds it is called with, errno
// kept for the interrupted code, and reads that a request does not fail.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/os_clock.h"
#include "platform/os_console.h"
#include "platform/os_process.h"

namespace {

struct ChildRun {
  std::string out;
  int exit_code;    // -1 when it did not exit by itself
  int signal_code;  // the signal that ended it, 0 when none did
};

// Runs fn in a child process whose standard output is a pipe read back
// here; the child ends with exit code 0 after fn, without flushing stdio.
ChildRun in_child(const std::function<void()> &fn) {
  ChildRun run{"", -1, 0};
  int fds[2];
  if (pipe(fds) != 0) return run;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // A pipe as standard output: the C library buffers it whole unless told
    // otherwise.
    fn();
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
  if (WIFSIGNALED(status)) run.signal_code = WTERMSIG(status);
  return run;
}

// The set-up must come before the first output of the process, as in
// main(): a fresh start of this program that runs the test before
// GoogleTest's main prints anything, asked for by the environment.
const char *const fresh_run = "TOVRIK_OS_CONSOLE_RUN";

const int fresh_run_done = [] {
  const char *run = getenv(fresh_run);
  if (run == NULL) return 0;
  if (strcmp(run, "set_up") == 0) os_output_setup();
  printf("class 17 done\n");
  printf("class 18 ");
  os_kill_this_process();
}();

ChildRun in_fresh_process(const char *run) {
  return in_child([&] {
    setenv(fresh_run, run, 1);
    execl("/proc/self/exe", "test_os_console", (char *)NULL);
    _exit(127);
  });
}

std::atomic<int> kinds_seen[OS_STOP_SHUTDOWN + 1];

void count_kind(os_stop_kind kind) {
  kinds_seen[kind].fetch_add(1);
  // The interrupted code must not see this.
  errno = EIO;
}

}  // namespace

// A line printed before a kill is in the pipe; without the set-up it is
// lost with the buffer, and what follows the last line break is too.
TEST(OutputSetup, EveryFinishedLineSurvivesAKill) {
  for (bool set_up : {true, false}) {
    ChildRun run = in_fresh_process(set_up ? "set_up" : "as_it_is");
    EXPECT_EQ(run.signal_code, SIGKILL);
    EXPECT_EQ(run.out, set_up ? "class 17 done\n" : "") << set_up;
  }
}

TEST(ConsoleWrite, GoesOutPastTheBufferedText) {
  ChildRun run = in_child([] {
    printf("buffered");
    os_console_write("written at once\n");
    fflush(stdout);
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "written at once\nbuffered");
}

TEST(ExitNow, EndsWithTheCodeAndFlushesNothing) {
  for (int code : {0, 130, 143}) {
    ChildRun run = in_child([&] {
      printf("never flushed\n");
      os_exit_now(code);
    });
    EXPECT_EQ(run.exit_code, code);
    EXPECT_EQ(run.out, "");
  }
}

// SIGINT is the interrupt, SIGTERM the termination request; the handler's
// errno does not leak into the code it interrupted.
TEST(StopHandler, CalledWithTheKindOfEachSignal) {
  ChildRun run = in_child([] {
    os_stop_handler_install(count_kind);
    errno = 0;
    raise(SIGINT);
    raise(SIGTERM);
    raise(SIGTERM);
    printf("interrupt %d, terminate %d, errno %d\n", kinds_seen[OS_STOP_INTERRUPT].load(),
           kinds_seen[OS_STOP_TERMINATE].load(), errno);
    fflush(stdout);
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "interrupt 1, terminate 2, errno 0\n");
}

// A request that comes while the program waits neither fails a read with
// EINTR nor cuts a sleep short.
TEST(StopHandler, ReadsAndSleepsGoOnAfterARequest) {
  ChildRun run = in_child([] {
    os_stop_handler_install(count_kind);
    int fds[2];
    if (pipe(fds) != 0) return;
    const pthread_t waiting = pthread_self();
    std::thread sender([&] {
      os_sleep_milliseconds(50);
      pthread_kill(waiting, SIGINT);
      os_sleep_milliseconds(50);
      if (write(fds[1], "x", 1) != 1) return;
      os_sleep_milliseconds(50);
      pthread_kill(waiting, SIGTERM);
    });
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    printf("read %d '%c'\n", (int)n, c);
    const int64_t start = os_clock_ticks();
    os_sleep_milliseconds(300);
    const int64_t slept_ms = (os_clock_ticks() - start) * 1000 / os_clock_ticks_per_second();
    sender.join();
    printf("slept the whole time: %d, requests %d\n", slept_ms >= 300,
           kinds_seen[OS_STOP_INTERRUPT].load() + kinds_seen[OS_STOP_TERMINATE].load());
    fflush(stdout);
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "read 1 'x'\nslept the whole time: 1, requests 2\n");
}
