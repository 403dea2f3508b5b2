// Helpers shared by the tests: a scratch directory to run in, small file
// helpers, captured standard output, running the built program, whether
// there is a device to launch kernels on, and whether this processor runs a
// kernel.
#ifndef TOVRIK_TEST_SUPPORT_H
#define TOVRIK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/kernel_table.h"
#include "host/run/report.h"
#include "host/run/tf.h"

// Creates a fresh directory under the system's temporary directory, makes it
// the current directory, and on destruction goes back and removes it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string &name, const std::string &content);
std::string read_file(const std::string &name);
bool file_exists(const std::string &name);

// Runs fn and returns everything it printed to standard output.
std::string capture_stdout(const std::function<void()> &fn);

// The program that the whole-program tests run: the one this build made,
// or the one named by the environment's TOVRIK_TEST_PROGRAM (for instance
// the Windows build's tovrik.exe), started through the command in
// TOVRIK_TEST_RUNNER when that is set (for instance "wine", which then runs
// with WINEDEBUG=-all). The tests expect the same output of either.
const std::string &test_program();

// Whether the program under test is the Windows build (a .exe, run under
// Wine).
bool program_under_wine();

// The name the program under test gets as its argv[0], which its usage line
// shows: its path, or under Wine the Windows form of its path.
std::string program_argv0();

// Skips a whole-program test that cannot hold for the Windows build under
// Wine (POSIX signals, FIFOs, symbolic links, Linux's own words), with the
// reason.
#define SKIP_UNDER_WINE(reason)                                         \
  do {                                                                  \
    if (program_under_wine()) GTEST_SKIP() << "under Wine: " << reason; \
  } while (0)

struct ProgramRun {
  std::string out;  // standard output and standard error together
  int exit_code;
};

// Runs the program under test with the arguments in the current directory, with
// extra environment entries ("NAME=value").
ProgramRun run_program(const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {});

// Starts the program under test with the arguments in the current
// directory, its output discarded; returns its process id.
int start_program(const std::vector<std::string> &args);

// Starts the program under test with the arguments in the current
// directory, its standard output and standard error written to the file `log` as a shell's
// "> log 2>&1" would, with extra environment entries; returns its process id.
int start_program_logging(const std::vector<std::string> &args, const std::string &log,
                          const std::vector<std::string> &env = {});

// The parts a run is made of, zeroed, for tests that run tf, the class
// runner, the assignment loop or the self-test without the program's
// start-up: the settings, the class pipeline, the host sieve's depth and
// the writer list. context() wires them into a tf_context under the policy
// of the mode, the writers listed afresh from the settings as the program
// lists them; a copy of a test_run is a run of its own.
struct test_run {
  settings config;
  class_pipeline pipeline;
  sieve_depth depth;
  writer_list writers;
  run_mode mode;
  tf_context wired;
  explicit test_run(run_mode m = RUN_NORMAL);
  tf_context *context();
  // The program's start-up on device 0 (its output captured): the settings
  // from tovrik.ini, the pipeline, the device's compute capability and the
  // sieve's depth from the settings. Returns device_setup's result.
  int set_up_device();
  // A report sink over the same parts.
  report_sink sink();
};

// A normal run of the work-file loop on "worktodo.ini" with the Stages and
// StopAfterFactor settings and the sieve's depth given.
test_run loop_run(int stages, int stop_after_factor, int sieve_primes);

// Outcomes of tf for stand-ins of it: a range done with its factors, and a
// range that ended otherwise.
tf_outcome tf_done(int factors);
tf_outcome tf_ended(tf_end end);

// NULL when the runtime has a device that tests can launch kernels on (the
// CPU build's stand-in has one unless told otherwise), else the runtime's
// message for the failure: the CUDA build on a machine without a GPU or
// without a driver. Asked once per process.
const char *cuda_device_missing();

// Skips the calling test, or the SetUp of its fixture, when there is no
// device: such a test shows as skipped with the reason, never as passed.
// Skips a test that works the CPU build's stand-in of the runtime through
// its environment switches (a failing call, another compute capability or
// clock): the other builds run on a real runtime, which has none.
#ifdef TOVRIK_CPU_BUILD
#define SKIP_WITHOUT_STANDIN() \
  do {                         \
  } while (0)
#else
#define SKIP_WITHOUT_STANDIN() GTEST_SKIP() << "the stand-in's switches exist in the CPU build only"
#endif

#define SKIP_WITHOUT_CUDA_DEVICE()                          \
  do {                                                      \
    if (const char *device_missing = cuda_device_missing()) \
      GTEST_SKIP() << "no CUDA device: " << device_missing; \
  } while (0)

// Whether this processor runs the kernel (kernel_runnable). When it does
// not, says so on standard output with the features it lacks, once per
// kernel, so that a test that passes over the kernel shows why in its log.
bool runs_here(const kernel_info *kernel);

// The message of a kernel this processor does not run, for GTEST_SKIP.
std::string not_run_here(const kernel_info *kernel);

// What a run of the program with the default CPUKernels=1 does on this
// processor (the same one, read the same way, TOVRIK_CPU_FEATURES_MASK
// included): the native kernel it chooses for a range, and how many runs
// its short start-up self-test makes. Lines that name the kernel or count
// the runs then hold on any processor.
std::string native_choice(int bit_min, int bit_max);
int short_selftest_runs(void);

#endif
