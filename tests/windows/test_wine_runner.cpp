// The whole-program tests' runner (tests/test_support.cpp) run against a
// small Windows program under Wine, as run_under_wine.sh runs those tests
// against tovrik.exe: TOVRIK_TEST_PROGRAM names runner_probe.exe and
// TOVRIK_TEST_RUNNER is "wine" (runner_check.sh sets both). The arguments
// arrive whole, the output is the program's bytes, the exit code and a kill
// by the process id come back as from a Linux program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/test_support.h"

namespace {

TEST(WineRunner, ArgumentsAndOutputArriveUnchanged) {
  ASSERT_TRUE(program_under_wine()) << "TOVRIK_TEST_PROGRAM must name runner_probe.exe";
  ScratchDir dir;
  ProgramRun r = run_program({"print", "two words", "", "50%", "back\\slash"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "argv0=" + program_argv0() +
                       "\n[two words][][50%][back\\slash]\n"
                       "18446744073709551615 1099511627776 -9223372036854775808 -5 4000000000 "
                       "0.667  99.2% 0000beef\n");
}

TEST(WineRunner, ExitCodes) {
  ScratchDir dir;
  for (int code : {0, 1, 2, 3, 130, 137, 255}) {
    ProgramRun r = run_program({"exit", std::to_string(code)});
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "");
  }
}

TEST(WineRunner, EnvironmentReachesTheProgram) {
  ScratchDir dir;
  EXPECT_EQ(run_program({"env", "TOVRIK_PROBE"}, {"TOVRIK_PROBE=a=b c"}).out, "a=b c\n");
  EXPECT_EQ(run_program({"env", "TOVRIK_PROBE"}).out, "(unset)\n");
  // Wine's diagnostics stay out of the output.
  EXPECT_EQ(run_program({"env", "WINEDEBUG"}).out, "-all\n");
}

TEST(WineRunner, StandardInputIsEmpty) {
  ScratchDir dir;
  EXPECT_EQ(run_program({"stdin"}).out, "0 bytes\n");
}

// A kill point's own kill: TerminateProcess with 137, what a SIGKILL reports.
TEST(WineRunner, KillOfItselfEndsWith137) {
  ScratchDir dir;
  ProgramRun r = run_program({"kill"});
  EXPECT_EQ(r.exit_code, 137);
  EXPECT_EQ(r.out, "killing myself\n");
}

// The process id start_program returns is the Windows program's: a SIGKILL
// to it ends the program, which a log shows had started.
TEST(WineRunner, KillByProcessId) {
  ScratchDir dir;
  int pid = start_program_logging({"wait"}, "probe.log");
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 600 && read_file("probe.log") != "waiting\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(read_file("probe.log"), "waiting\n");
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(WineRunner, StartedProgramsExitCode) {
  ScratchDir dir;
  int pid = start_program({"exit", "9"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
}

}  // namespace
