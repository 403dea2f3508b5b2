// Hostile input and failing disks: what the program does with garbage,
// extreme numbers, odd files and full file systems.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "host/files/checkpoint.h"
#include "host/files/settings.h"
#include "host/files/workfile_read.h"
#include "host/files/workfile_write.h"
#include "host/run/results.h"
#include "tests/test_support.h"

namespace {

struct Next {
  int result;
  unsigned int exp;
  int lo, hi;
  std::string out;
};

Next next_of(const std::string &content) {
  write_file("worktodo.ini", content);
  Next n{-1, 0, 0, 0, ""};
  n.out =
      capture_stdout([&] { n.result = get_next_assignment("worktodo.ini", &n.exp, &n.lo, &n.hi); });
  return n;
}

std::string binary_garbage() {
  std::string g;
  for (int i = 0; i < 4096; i++) g += (char)((i * 7919 + 13) % 256);
  return g;
}

}  // namespace

TEST(HostileWorkFile, GarbageAndNulBytesThenAValidLine) {
  ScratchDir dir;
  const std::string nul_line(
      "Factor=\0"
      "1000003,60,61\n",
      22);
  Next n = next_of(binary_garbage() + "\n" + nul_line + "Factor=1000003,60,61\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.exp, 1000003u);
  // Every rewrite keeps the garbage byte for byte.
  std::string before = read_file("worktodo.ini");
  EXPECT_EQ(modify_assignment("worktodo.ini", "", 1000003, 60, 61, 60), 0);
  EXPECT_TRUE(read_file("worktodo.ini") == before);
}

TEST(HostileWorkFile, NumbersAtTheLimits) {
  ScratchDir dir;
  const struct {
    const char *line, *out_start;
  } cases[] = {
      {"Factor=1000003,2147483647,61", "WARNING: bit_min > 94 is not supported!\n"},
      {"Factor=1000003,2147483648,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
      {"Factor=1000003,-2147483648,61", "WARNING: bit_min < 1 doesn't make sense!\n"},
      {"Factor=1000003,-2147483649,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
      {"Factor=4294967295,60,61", "WARNING: exponent is not prime!\n"},
      {"Factor=4294967296,60,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
      {"Factor=-1000003,60,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
      {"Factor=1000003,+60,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
      {"Factor=99999999999999999999999,60,61",
       "WARNING: ignoring line 1 in \"worktodo.ini\"! Reason: invalid data\n"},
  };
  for (const auto &c : cases) {
    Next n = next_of(std::string(c.line) + "\n");
    EXPECT_EQ(n.result, ASSIGNMENT_NONE_VALID) << c.line;
    EXPECT_EQ(n.out.rfind(c.out_start, 0), 0u) << c.line << "\n" << n.out;
  }
}

TEST(HostileWorkFile, LineLengthsAroundTheLimit) {
  ScratchDir dir;
  for (size_t length : {99u, 100u, 101u, 250u}) {
    std::string tail = ",1000003,60,61";
    std::string line = "Factor=" + std::string(length - 7 - tail.size(), 'i') + tail;
    Next n = next_of(line + "\r\n");
    EXPECT_EQ(n.result, length == 99 ? ASSIGNMENT_FOUND : ASSIGNMENT_NONE_VALID) << length;
  }
}

TEST(HostileWorkFile, DirectoryIsAFileThatCannotBeOpened) {
  ScratchDir dir;
  mkdir("worktodo.ini", 0755);
  unsigned int e;
  int a, b;
  EXPECT_EQ(get_next_assignment("worktodo.ini", &e, &a, &b), ASSIGNMENT_CANT_OPEN);
}

TEST(HostileWorkFile, HundredMegabytesBeforeTheOnlyValidLineInBoundedMemory) {
  ScratchDir dir;
  {
    FILE *f = fopen("worktodo.ini", "w");
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100; i++) fwrite(chunk.data(), 1, chunk.size(), f);
    fputs("\nFactor=1000003,60,61\n", f);
    fclose(f);
  }
  // In a child, so that its peak memory is its own.
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(3);
    unsigned int e;
    int a, b;
    int r = get_next_assignment("worktodo.ini", &e, &a, &b);
    int m = modify_assignment("worktodo.ini", "", 1000003, 60, 61, 0);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    _exit(r == 0 && m == 0 && usage.ru_maxrss < 64 * 1024 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat info;
  ASSERT_EQ(stat("worktodo.ini", &info), 0);
  EXPECT_EQ(info.st_size, 100 * (1 << 20) + 1);  // the long line and its line end
}

TEST(HostileSettings, GarbageGivesDefaults) {
  ScratchDir dir;
  write_file("tovrik.ini", binary_garbage() +
                               "\nNumStreams=-99999999999999\nGridSize=\0"
                               "2\n");
  settings m;
  memset(&m, 0, sizeof m);
  std::string out = capture_stdout([&] { read_settings(&m); });
  EXPECT_EQ(m.num_streams, 1);
  EXPECT_NE(out.find("WARNING: Read NumStreams=-2147483648 from tovrik.ini, using min value (1)\n"),
            std::string::npos);
  EXPECT_EQ(m.threads_per_grid_max, 1048576);
  EXPECT_EQ(m.sieve_primes, 25000);
}

TEST(HostileCheckpoint, SizesAroundTheLimits) {
  ScratchDir dir;
  const std::string example = "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 914B2712";
  const struct {
    std::string content;
    int valid;
  } cases[] = {{"", 0},
               {example, 1},
               {example + std::string(99 - 62, ' '), 0},
               {example + std::string(100 - 62, ' '), 0},
               {example + std::string(10000 - 62, '7'), 0},
               {std::string(62, '\0'), 0},
               {binary_garbage(), 0}};
  for (const auto &c : cases) {
    write_file("M50804297.ckp", c.content);
    int cls, factors;
    EXPECT_EQ(load_checkpoint(50804297, 67, 68, &cls, &factors), c.valid) << c.content.size();
  }
}

// results.txt that is no file to keep lines in (a device such as /dev/full,
// a FIFO, a directory): never written, and the line is shown with the reason.
TEST(NotARegularFile, ResultsLineIsReportedNotLost) {
  for (int kind = 0; kind < 3; kind++) {
    ScratchDir dir;
    if (kind == 0) {
      ASSERT_EQ(symlink("/dev/full", "results.txt"), 0);
    }
    if (kind == 1) {
      ASSERT_EQ(mkfifo("results.txt", 0644), 0);
    }
    if (kind == 2) {
      ASSERT_EQ(mkdir("results.txt", 0755), 0);
    }
    std::string out =
        capture_stdout([] { EXPECT_EQ(results_append("M1000003 has a factor: 7\n"), 1); });
    EXPECT_EQ(out,
              "ERROR: \"results.txt\" is not a regular file\n"
              "WARNING: can't write to \"results.txt\", this line is not recorded there: M1000003 "
              "has a factor: 7\n")
        << kind;
  }
}

// A temporary file is created afresh, never through a link planted at its
// name, so a full disk for it is a limit on the size of the files this
// process writes: every write past the first byte fails (EFBIG, the signal
// ignored), as root too. Nothing may be printed while it holds, since the
// captured output goes to a file as well.
static void with_files_of_one_byte(const std::function<void()> &fn) {
  struct rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit limit = before;
  limit.rlim_cur = 1;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  fn();
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
}

TEST(FullDisk, CheckpointKeepsTheOldOne) {
  ScratchDir dir;
  save_checkpoint(1000003, 60, 61, 5, 0);
  std::string out = capture_stdout(
      [] { with_files_of_one_byte([] { save_checkpoint(1000003, 60, 61, 6, 0); }); });
  EXPECT_EQ(out, "WARNING, could not write checkpoint file \"M1000003.ckp\"\n");
  int cls, factors;
  EXPECT_EQ(load_checkpoint(1000003, 60, 61, &cls, &factors), 1);
  EXPECT_EQ(cls, 5);
}

TEST(FullDisk, WorkFileRewriteLeavesTheWorkFile) {
  ScratchDir dir;
  write_file("worktodo.ini", "Factor=1000003,60,64\n");
  int result = -1;
  with_files_of_one_byte(
      [&] { result = modify_assignment("worktodo.ini", "", 1000003, 60, 64, 61); });
  EXPECT_EQ(result, MODIFY_CANT_WRITE_TEMP);
  EXPECT_EQ(read_file("worktodo.ini"), "Factor=1000003,60,64\n");
  EXPECT_FALSE(file_exists(WORK_TEMP_FILE));
}

// Files that are not regular files: a FIFO, a directory, a device. None is
// read or written as a work file or a checkpoint; each is reported by name
// and then treated as a file that cannot be opened. A FIFO used to block the
// open forever, and /dev/zero the reading, so every call runs in a child
// process that is killed if it takes more than a few seconds.
namespace {

struct Bounded {
  bool finished;  // returned in time
  int result;
  std::string out;
};

Bounded within_seconds(int seconds, const std::function<int()> &fn) {
  Bounded b{false, -1, ""};
  int fds[2];
  if (pipe(fds) != 0) return b;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm((unsigned int)seconds);
    dup2(fds[1], 1);
    int result = fn();
    fflush(stdout);
    _exit(result);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) b.out.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  b.finished = WIFEXITED(status);
  b.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return b;
}

struct OddFile {
  const char *kind;
  int (*make)(const char *name);
};

const OddFile kOddFiles[] = {
    {"fifo", [](const char *name) { return mkfifo(name, 0644); }},
    {"directory", [](const char *name) { return mkdir(name, 0755); }},
    {"dev_null", [](const char *name) { return symlink("/dev/null", name); }},
    {"dev_zero", [](const char *name) { return symlink("/dev/zero", name); }},
};

struct OddUse {
  const char *what, *name;
  int (*use)();
  int cant_open;  // the result for a file that cannot be opened
};

const OddUse kOddUses[] = {
    {"work file read", "worktodo.ini",
     [] {
       unsigned int e;
       int a, b;
       return get_next_assignment("worktodo.ini", &e, &a, &b);
     },
     ASSIGNMENT_CANT_OPEN},
    {"work file rewrite", "worktodo.ini",
     [] { return modify_assignment("worktodo.ini", "", 1000003, 60, 61, 0); },
     MODIFY_CANT_OPEN_WORKFILE},
    {"checkpoint read", "M1000003.ckp",
     [] {
       int cls, factors;
       return load_checkpoint(1000003, 60, 61, &cls, &factors);
     },
     0},
};

}  // namespace

TEST(NotARegularFile, ReportedAndNeverReadOrWritten) {
  for (const OddFile &file : kOddFiles) {
    for (const OddUse &use : kOddUses) {
      ScratchDir dir;
      ASSERT_EQ(file.make(use.name), 0) << file.kind;
      Bounded b = within_seconds(5, use.use);
      ASSERT_TRUE(b.finished) << use.what << " of a " << file.kind << " does not return";
      EXPECT_EQ(b.result, use.cant_open) << use.what << ", " << file.kind;
      EXPECT_EQ(b.out, std::string("ERROR: \"") + use.name + "\" is not a regular file\n")
          << use.what << ", " << file.kind;
      EXPECT_FALSE(file_exists(WORK_TEMP_FILE)) << use.what << ", " << file.kind;
      struct stat info;
      EXPECT_EQ(lstat(use.name, &info), 0) << use.what << ", " << file.kind;
    }
  }
}

TEST(NotARegularFile, FifoWithAWriterIsNotReadEither) {
  // A FIFO that something writes assignments into: the reader still refuses
  // it rather than take lines from a stream it cannot rewrite.
  ScratchDir dir;
  ASSERT_EQ(mkfifo("worktodo.ini", 0644), 0);
  pid_t writer = fork();
  if (writer == 0) {
    alarm(5);
    FILE *f = fopen("worktodo.ini", "w");
    if (f != NULL) fputs("Factor=1000003,60,61\n", f);
    _exit(0);
  }
  Bounded b = within_seconds(5, [] {
    unsigned int e;
    int a, c;
    return get_next_assignment("worktodo.ini", &e, &a, &c);
  });
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_TRUE(b.finished);
  EXPECT_EQ(b.result, ASSIGNMENT_CANT_OPEN);
  EXPECT_EQ(b.out, "ERROR: \"worktodo.ini\" is not a regular file\n");
}
