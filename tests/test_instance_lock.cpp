// The folder's lock "tovrik.lock": held by one process at a time, naming its
// holder to the one refused, released by the system when the holder dies;
// and what takes its name when it cannot be a lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/driver/instance_lock.h"
#include "tests/test_support.h"

TEST(InstanceLock, HolderIsNamedAndTheLockDiesWithIt) {
  ScratchDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int holder = -1;
    char verdict = take_instance_lock(INSTANCE_LOCK_FILE, &holder) == INSTANCE_LOCK_TAKEN;
    if (write(ready[1], &verdict, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  char verdict = 0;
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(read_file(INSTANCE_LOCK_FILE), std::to_string(pid) + "\n");
  int holder = 0;
  EXPECT_EQ(take_instance_lock(INSTANCE_LOCK_FILE, &holder), INSTANCE_LOCK_BUSY);
  EXPECT_EQ(holder, pid);
  int refused = -1;
  EXPECT_EQ(
      capture_stdout([&] { refused = claim_folder(); }),
      "ERROR: another tovrik (process " + std::to_string(pid) + ") is running in this folder\n");
  EXPECT_EQ(refused, 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Killed, it blocks nobody; the next holder writes its own id.
  EXPECT_EQ(take_instance_lock(INSTANCE_LOCK_FILE, &holder), INSTANCE_LOCK_TAKEN);
  EXPECT_EQ(read_file(INSTANCE_LOCK_FILE), std::to_string(getpid()) + "\n");
}

// A file whose id cannot be read yet (its holder has not written it, or
// wrote something else) still refuses the start, without an id.
TEST(InstanceLock, HolderWithoutAnIdIsRefusedAllTheSame) {
  ScratchDir dir;
  write_file(INSTANCE_LOCK_FILE, "not an id\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(INSTANCE_LOCK_FILE, O_RDWR);
    char verdict = fd >= 0 && flock(fd, LOCK_EX) == 0;
    if (write(ready[1], &verdict, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  char verdict = 0;
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 1);
  int refused = -1;
  EXPECT_EQ(capture_stdout([&] { refused = claim_folder(); }),
            "ERROR: another tovrik is running in this folder\n");
  EXPECT_EQ(refused, 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// A directory, a FIFO or a link at its name is not locked, nor followed
// (nor does the open wait for a FIFO's other end): the program goes on,
// with a warning.
TEST(InstanceLock, NameTakenByNoRegularFileWarnsAndGoesOn) {
  const struct {
    const char *name;
    void (*make)();
    const char *reason;
  } cases[] = {
      {"directory", [] { mkdir(INSTANCE_LOCK_FILE, 0755); }, "Is a directory"},
      {"fifo", [] { mkfifo(INSTANCE_LOCK_FILE, 0644); }, "not a regular file"},
      {"link", [] { symlink("elsewhere", INSTANCE_LOCK_FILE); },
       "Too many levels of symbolic links"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    c.make();
    int refused = -1;
    EXPECT_EQ(capture_stdout([&] { refused = claim_folder(); }),
              std::string("WARNING: can't lock \"tovrik.lock\" (") + c.reason +
                  "); a second tovrik in this folder would not be noticed\n")
        << c.name;
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(file_exists("elsewhere"));
  }
}
