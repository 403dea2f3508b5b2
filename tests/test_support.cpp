#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gpu/gpu_runtime.h"
#include "host/driver/device_setup.h"
#include "host/driver/record_list.h"
#include "host/driver/selftest.h"

ScratchDir::ScratchDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tovrik-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = buf.data();
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
}

ScratchDir::~ScratchDir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
  std::error_code ignored;
  if (!path_.empty()) {
    // A test may leave a directory without write permission behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
}

void write_file(const std::string &name, const std::string &content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

std::string capture_stdout(const std::function<void()> &fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The words of TOVRIK_TEST_RUNNER, split at blanks; none when it is unset.
static std::vector<std::string> runner_words() {
  std::vector<std::string> words;
  const char *runner = getenv("TOVRIK_TEST_RUNNER");
  std::istringstream in(runner != nullptr ? runner : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

const std::string &test_program() {
  static const std::string program = [] {
    const char *chosen = getenv("TOVRIK_TEST_PROGRAM");
    if (chosen == nullptr || chosen[0] == '\0') return std::string(TOVRIK_BINARY);
    return std::filesystem::absolute(chosen).lexically_normal().string();
  }();
  return program;
}

// Named before any test changes the current directory: a relative
// TOVRIK_TEST_PROGRAM is one from the directory the tests start in.
[[maybe_unused]] static const std::string &program_at_start = test_program();

bool program_under_wine() {
  const std::string &program = test_program();
  return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

std::string program_argv0() {
  if (!program_under_wine()) return test_program();
  // Wine hands a program started by its Unix path the Windows name of that
  // path: drive Z: is the Unix root.
  std::string name = "Z:" + std::filesystem::absolute(test_program()).lexically_normal().string();
  for (char &c : name)
    if (c == '/') c = '\\';
  return name;
}

// In a child: the program with its arguments, after the runner's words when
// there is a runner, its standard input empty.
[[noreturn]] static void exec_program(const std::vector<std::string> &args) {
  int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, 0);
  std::vector<std::string> words = runner_words();
  // Wine's own diagnostics would mix with the program's output.
  if (!words.empty()) setenv("WINEDEBUG", "-all", 0);
  words.push_back(test_program());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

ProgramRun run_program(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  int pipe_fds[2];
  ProgramRun run{"", -1};
  if (pipe(pipe_fds) != 0) return run;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (const auto &entry : env) putenv(strdup(entry.c_str()));
    exec_program(args);
  }
  close(pipe_fds[1]);
  // The output ends where the program ends, not at the pipe's end of file:
  // under Wine, helper processes that the program's start leaves running
  // hold the pipe open for seconds after it has exited.
  char buf[65536];
  int status = 0;
  bool ended = false;
  for (;;) {
    struct pollfd ready = {pipe_fds[0], POLLIN, 0};
    int polled = ended ? 1 : poll(&ready, 1, 50);
    if (polled < 0) continue;
    if (polled == 0) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (ended) fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
      continue;
    }
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, (size_t)n);
  }
  close(pipe_fds[0]);
  if (!ended) waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

int start_program(const std::vector<std::string> &args) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_out = open("/dev/null", O_WRONLY);
    if (null_out >= 0) {
      dup2(null_out, 1);
      dup2(null_out, 2);
    }
    exec_program(args);
  }
  return pid;
}

int start_program_logging(const std::vector<std::string> &args, const std::string &log,
                          const std::vector<std::string> &env) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(127);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    for (const auto &entry : env) putenv(strdup(entry.c_str()));
    exec_program(args);
  }
  return pid;
}

const char *cuda_device_missing() {
  static const char *const missing = []() -> const char * {
    int count = 0;
    cudaError_t e = cudaGetDeviceCount(&count);
    if (e == cudaSuccess && count < 1) e = cudaErrorNoDevice;
    if (e == cudaSuccess) e = cudaSetDevice(0);
    // Runtimes before CUDA 12 create the context only with the first call
    // that needs one; a device whose context cannot be made is no device.
    if (e == cudaSuccess) e = cudaFree(nullptr);
    if (e == cudaSuccess) return nullptr;
    // The failure is the answer, not an error left for the tests' checks.
    cudaGetLastError();
    return cudaGetErrorString(e);
  }();
  return missing;
}

test_run::test_run(run_mode m) : mode(m) {
  memset(&config, 0, sizeof config);
  memset(&pipeline, 0, sizeof pipeline);
  memset(&depth, 0, sizeof depth);
  memset(&writers, 0, sizeof writers);
  memset(&wired, 0, sizeof wired);
  depth.upper_limit = PRIME_TABLE_SIZE;
}

tf_context *test_run::context() {
  list_record_writers(&config, &writers);
  wired.config = &config;
  wired.policy = policy_of(mode);
  wired.pipeline = &pipeline;
  wired.depth = &depth;
  wired.writers = &writers;
  return &wired;
}

int test_run::set_up_device() {
  device_facts facts;
  int setup = -1;
  capture_stdout([&] { setup = device_setup(0, &config, &facts, &pipeline); });
  depth = sieve_depth_of(&config);
  wired.compute_capability_major = facts.compute_capability_major;
  return setup;
}

test_run loop_run(int stages, int stop_after_factor, int sieve_primes) {
  test_run m;
  m.config.stages = stages;
  m.config.stop_after_factor = stop_after_factor;
  m.config.sieve_primes = sieve_primes;
  m.depth.primes = sieve_primes;
  strcpy(m.config.workfile, "worktodo.ini");
  return m;
}

report_sink test_run::sink() {
  list_record_writers(&config, &writers);
  return report_sink{policy_of(mode), config.print_mode, &writers};
}

tf_outcome tf_done(int factors) {
  return tf_outcome{TF_DONE, factors, SELFTEST_NOT_JUDGED, 0, NULL, false};
}

tf_outcome tf_ended(tf_end end) { return tf_outcome{end, 0, SELFTEST_NOT_JUDGED, 0, NULL, false}; }

std::string not_run_here(const kernel_info *kernel) {
  return std::string(kernel->name) + " not run: it needs " +
         cpu_feature_names(kernel->needs & ~cpu_features()).text + ", which this processor lacks";
}

std::string native_choice(int bit_min, int bit_max) {
  // The stand-in's compute capability, which the native choice ignores.
  return kernel_name(choose_kernel(KERNEL_FAMILY_CPU, 2, bit_min, bit_max));
}

int short_selftest_runs(void) { return selftest_run_count(SELFTEST_SHORT, KERNEL_FAMILY_CPU); }

bool runs_here(const kernel_info *kernel) {
  if (kernel_runnable(kernel)) return true;
  static std::set<std::string> said;
  if (said.insert(kernel->name).second) printf("%s\n", not_run_here(kernel).c_str());
  return false;
}
