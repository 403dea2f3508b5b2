#include "host/files/work_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host/common/timer.h"

// The stale lock reported last: the same file is not reported again (nor
// waited for), a new lock at its name is. The modification time tells a new
// file from the old one even where the file system hands out the old inode
// number again.
static struct {
  int known;
  dev_t device;
  ino_t inode;
  struct timespec modified;
} reported_stale;

static int same_stale(const struct stat *info) {
  return reported_stale.known && reported_stale.device == info->st_dev &&
         reported_stale.inode == info->st_ino &&
         reported_stale.modified.tv_sec == info->st_mtim.tv_sec &&
         reported_stale.modified.tv_nsec == info->st_mtim.tv_nsec;
}

// What the lock file of that identity holds (at most size - 1 bytes); 0
// when it cannot be read or is another file by now.
static int read_lock(const char *path, const struct stat *info, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, size - 1);
  struct stat now;
  int same = fstat(fd, &now) == 0 && now.st_dev == info->st_dev && now.st_ino == info->st_ino;
  close(fd);
  if (n < 0 || !same) return 0;
  text[n] = '\0';
  return 1;
}

// The process id in a lock that tovrik wrote, when that process has ended;
// else 0 (another program's lock, one being written right now, one whose
// owner still runs, or one of a process that cannot be asked, EPERM: it
// runs).
static int ended_tovrik_owner(const char *path, const struct stat *info) {
  char text[64];
  if (!read_lock(path, info, text, sizeof text)) return 0;
  int pid = 0;
  char expected[64];
  if (sscanf(text, "tovrik %d", &pid) != 1 || pid <= 0) return 0;
  snprintf(expected, sizeof expected, WORK_LOCK_OWNER_FORMAT, pid);
  if (strcmp(text, expected) != 0 || pid == (int)getpid()) return 0;
  return kill((pid_t)pid, 0) != 0 && errno == ESRCH ? pid : 0;
}

static void remove_ended(const char *path, int pid) {
  printf("WARNING: \"%s\" was left by tovrik process %d, which has ended; removing it\n", path,
         pid);
  unlink(path);
}

// Creates the lock file; 1 when this process holds it now, 0 when it exists
// already (errno EEXIST) or cannot be created.
static int create_lock(work_lock *lock) {
  int fd = open(lock->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  int length = snprintf(lock->text, sizeof lock->text, WORK_LOCK_OWNER_FORMAT, (int)getpid());
  // The content only tells a lock of a killed tovrik from another's; one
  // written in part (a full disk) is still a lock, and is known by that part.
  ssize_t written = write(fd, lock->text, (size_t)length);
  lock->text[written > 0 ? written : 0] = '\0';
  struct stat info;
  int known = fstat(fd, &info) == 0;
  close(fd);
  lock->held = 1;
  lock->device = known ? info.st_dev : 0;
  lock->inode = known ? info.st_ino : 0;
  return 1;
}

void work_lock_take(const char *workfile, work_lock *lock) {
  lock->held = 0;
  if ((size_t)snprintf(lock->path, sizeof lock->path, "%s%s", workfile, WORK_LOCK_SUFFIX) >=
      sizeof lock->path) {
    return;
  }
  clock_stamp waiting;
  timer_start(&waiting);
  int announced = 0;
  for (;;) {
    if (create_lock(lock)) return;
    if (errno != EEXIST) return;
    struct stat info;
    if (lstat(lock->path, &info) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: take it
      return;
    }
    if (same_stale(&info)) return;
    int pid = ended_tovrik_owner(lock->path, &info);
    if (pid != 0) {
      remove_ended(lock->path, pid);
      continue;
    }
    // Its age by its time stamp, or by the wait, whichever is longer: a
    // time stamp in the future (another machine's clock on a network file
    // system) does not make the wait endless.
    long long age = (long long)time(NULL) - (long long)info.st_mtim.tv_sec;
    long long waited = (long long)(timer_elapsed(&waiting) / 1000000);
    if (age > WORK_LOCK_STALE_SECONDS || waited > WORK_LOCK_STALE_SECONDS) {
      printf("WARNING: \"%s\" is older than a minute; taking it as stale and going on without it\n",
             lock->path);
      reported_stale.known = 1;
      reported_stale.device = info.st_dev;
      reported_stale.inode = info.st_ino;
      reported_stale.modified = info.st_mtim;
      return;
    }
    if (!announced) {
      printf("waiting for \"%s\" to go away...\n", lock->path);
      announced = 1;
    }
    my_usleep(WORK_LOCK_POLL_US);
  }
}

void work_lock_release(work_lock *lock) {
  if (!lock->held) return;
  lock->held = 0;
  // Someone who took the lock as stale and put up their own keeps theirs:
  // the file must be the one created, with what this process wrote (a new
  // file may get the inode number of a removed one at once).
  struct stat info;
  char text[64];
  if (lstat(lock->path, &info) != 0 || info.st_dev != lock->device || info.st_ino != lock->inode ||
      !read_lock(lock->path, &info, text, sizeof text) || strcmp(text, lock->text) != 0) {
    return;
  }
  unlink(lock->path);
}

void work_lock_clear_ended(const char *workfile) {
  char path[WORK_LOCK_PATH_MAX];
  if ((size_t)snprintf(path, sizeof path, "%s%s", workfile, WORK_LOCK_SUFFIX) >= sizeof path) {
    return;
  }
  struct stat info;
  if (lstat(path, &info) != 0) return;
  int pid = ended_tovrik_owner(path, &info);
  if (pid != 0) remove_ended(path, pid);
}
