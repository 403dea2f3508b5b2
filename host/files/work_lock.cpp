#include "host/files/work_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "platform/os_files.h"
#include "platform/os_process.h"

unsigned long long work_lock_report_us = WORK_LOCK_REPORT_MINUTES * 60ULL * 1000000ULL;

// The locks this process holds, by identity: a lock that names this process
// but is none of them was left by an earlier process of the same id.
#define HELD_HERE_MAX 4
static struct {
  int used;
  uint64_t device;
  uint64_t file_id;
} held_here[HELD_HERE_MAX];

static void note_held(const work_lock *lock, int held) {
  for (int i = 0; i < HELD_HERE_MAX; i++) {
    if (held && !held_here[i].used) {
      held_here[i].used = 1;
      held_here[i].device = lock->device;
      held_here[i].file_id = lock->file_id;
      return;
    }
    if (!held && held_here[i].used && held_here[i].device == lock->device &&
        held_here[i].file_id == lock->file_id) {
      held_here[i].used = 0;
      return;
    }
  }
}

static int is_held_here(const os_file_info *info) {
  for (int i = 0; i < HELD_HERE_MAX; i++) {
    if (held_here[i].used && held_here[i].device == info->device &&
        held_here[i].file_id == info->file_id) {
      return 1;
    }
  }
  return 0;
}

// What the lock file of that identity holds (at most size - 1 bytes); 0
// when it cannot be read or is another file by now.
static int read_lock(const char *path, const os_file_info *info, char *text, size_t size) {
  int fd = os_open(path, OS_OPEN_READ | OS_OPEN_NO_FOLLOW | OS_OPEN_NON_BLOCK);
  if (fd < 0) return 0;
  long long n = os_read(fd, text, size - 1);
  os_file_info now;
  int same = os_stat_fd(fd, &now) == 0 && os_same_file(&now, info);
  os_close(fd);
  if (n < 0 || !same) return 0;
  text[n] = '\0';
  return 1;
}

// The process id in a lock that tovrik wrote, when that process has ended;
// else 0 (another program's lock, one whose owner still runs, or one of a
// process that cannot be asked: it runs).
static int ended_tovrik_owner(const char *path, const os_file_info *info) {
  char text[64];
  if (!read_lock(path, info, text, sizeof text)) return 0;
  int pid = 0;
  char expected[64];
  if (sscanf(text, "tovrik %d", &pid) != 1 || pid <= 0) return 0;
  snprintf(expected, sizeof expected, WORK_LOCK_OWNER_FORMAT, pid);
  if (strcmp(text, expected) != 0) return 0;
  if (pid == os_process_id()) return is_held_here(info) ? 0 : pid;
  return os_process_ended(pid) ? pid : 0;
}

// The file a lock is written to before it is linked to the lock's name.
static void own_name(char *out, size_t size, const char *path, int pid) {
  snprintf(out, size, "%s.%d.tmp", path, pid);
}

// 1 when the lock is gone now. The file its process wrote it to goes too,
// should the process have been killed before it removed it.
static int remove_ended(const char *path, int pid) {
  printf("WARNING: \"%s\" was left by tovrik process %d, which has ended; removing it\n", path,
         pid);
  char own[WORK_LOCK_PATH_MAX + 32];
  own_name(own, sizeof own, path, pid);
  os_unlink(own);
  return os_unlink(path) == 0 || errno == ENOENT;
}

// How one attempt to create the lock ended.
enum lock_create { LOCK_CREATED, LOCK_EXISTS, LOCK_CANT_CREATE };

static void hold(work_lock *lock, int fd) {
  os_file_info info;
  int known = os_stat_fd(fd, &info) == 0;
  lock->held = 1;
  lock->device = known ? info.device : 0;
  lock->file_id = known ? info.file_id : 0;
  note_held(lock, 1);
}

// Writes the owner's line; one written in part (a full disk) is still a
// lock, and is known by that part.
static void write_owner(work_lock *lock, int fd) {
  int length = snprintf(lock->text, sizeof lock->text, WORK_LOCK_OWNER_FORMAT, os_process_id());
  long long written = os_write(fd, lock->text, (size_t)length);
  lock->text[written > 0 ? written : 0] = '\0';
}

// The lock with its content from the start: written under a name of this
// process's own and linked to the lock's name. Where the file system cannot
// link, created exclusively and then written.
static lock_create create_lock(work_lock *lock) {
  char own[WORK_LOCK_PATH_MAX + 32];
  own_name(own, sizeof own, lock->path, os_process_id());
  int fd = os_open(own, OS_OPEN_READ_WRITE | OS_OPEN_CREATE | OS_OPEN_TRUNCATE | OS_OPEN_NO_FOLLOW);
  if (fd >= 0) {
    write_owner(lock, fd);
    int linked = os_link(own, lock->path);
    int error = errno;
    os_unlink(own);
    if (linked == 0) {
      hold(lock, fd);
      os_close(fd);
      return LOCK_CREATED;
    }
    os_close(fd);
    if (error == EEXIST) return LOCK_EXISTS;
  }
  fd = os_open(lock->path, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE | OS_OPEN_NO_FOLLOW);
  if (fd < 0) return errno == EEXIST ? LOCK_EXISTS : LOCK_CANT_CREATE;
  write_owner(lock, fd);
  hold(lock, fd);
  os_close(fd);
  return LOCK_CREATED;
}

// How one look at the lock ended.
enum lock_try { TRY_HELD, TRY_WITHOUT, TRY_BUSY };

// Takes the lock if no one else holds it, without waiting.
static lock_try try_lock(work_lock *lock) {
  for (;;) {
    lock_create created = create_lock(lock);
    if (created == LOCK_CREATED) return TRY_HELD;
    if (created == LOCK_CANT_CREATE) return TRY_WITHOUT;
    os_file_info info;
    if (os_stat_path(lock->path, 0, &info) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: take it
      return TRY_WITHOUT;
    }
    int pid = ended_tovrik_owner(lock->path, &info);
    if (pid == 0) return TRY_BUSY;
    // No one holds a lock of an ended process; one that cannot be removed
    // keeps no one out, and is gone without.
    if (!remove_ended(lock->path, pid)) return TRY_WITHOUT;
  }
}

// A wait for one lock: when it began, and what was said of it.
struct lock_wait {
  int began;
  clock_stamp since;
  unsigned long long reports;
};

static void report_wait(lock_wait *wait, const char *path) {
  if (!wait->began) {
    wait->began = 1;
    wait->reports = 0;
    timer_start(&wait->since);
    printf(
        "waiting for \"%s\" to go away... (if the program that holds it is gone, remove that "
        "file)\n",
        path);
    return;
  }
  if (work_lock_report_us == 0) return;
  unsigned long long due = timer_elapsed(&wait->since) / work_lock_report_us;
  if (due <= wait->reports) return;
  wait->reports = due;
  printf(
      "still waiting for \"%s\" to go away after %llu minutes (if the program that holds it "
      "is gone, remove that file)\n",
      path, due * WORK_LOCK_REPORT_MINUTES);
}

static int name_lock(const char *file, work_lock *lock) {
  lock->held = 0;
  return (size_t)snprintf(lock->path, sizeof lock->path, "%s%s", file, WORK_LOCK_SUFFIX) <
         sizeof lock->path;
}

// Waits until the lock is taken (or cannot be), or a stop is requested.
static work_lock_end wait_for(work_lock *lock, lock_wait *wait) {
  for (;;) {
    lock_try tried = try_lock(lock);
    if (tried == TRY_HELD) return WORK_LOCK_HELD;
    if (tried == TRY_WITHOUT) return WORK_LOCK_WITHOUT;
    if (stop_requested()) return WORK_LOCK_STOPPED;
    report_wait(wait, lock->path);
    my_usleep(WORK_LOCK_POLL_US);
    if (stop_requested()) return WORK_LOCK_STOPPED;
  }
}

work_lock_end work_lock_take(const char *file, work_lock *lock) {
  if (!name_lock(file, lock)) return WORK_LOCK_WITHOUT;
  lock_wait wait = {0, {}, 0};
  return wait_for(lock, &wait);
}

work_lock_end work_lock_take_both(const char *file_a, work_lock *a, const char *file_b,
                                  work_lock *b) {
  int named_a = name_lock(file_a, a), named_b = name_lock(file_b, b);
  work_lock *first = a, *second = b;
  lock_wait first_wait = {0, {}, 0}, second_wait = {0, {}, 0};
  lock_wait *waits[2] = {&first_wait, &second_wait};
  if (!named_a || !named_b) {
    // A name too long for a lock: the other one alone.
    if (!named_a && !named_b) return WORK_LOCK_WITHOUT;
    work_lock *only = named_a ? a : b;
    return wait_for(only, &first_wait);
  }
  for (;;) {
    work_lock_end end = wait_for(first, waits[0]);
    if (end == WORK_LOCK_STOPPED) return end;
    lock_try tried = try_lock(second);
    if (tried != TRY_BUSY) return end;
    // The second one is held: let go of the first while waiting for it.
    work_lock_release(first);
    if (stop_requested()) return WORK_LOCK_STOPPED;
    work_lock *swap = first;
    first = second;
    second = swap;
    lock_wait *swap_wait = waits[0];
    waits[0] = waits[1];
    waits[1] = swap_wait;
  }
}

void work_lock_release(work_lock *lock) {
  if (!lock->held) return;
  lock->held = 0;
  note_held(lock, 0);
  // Someone who removed it and put up their own keeps theirs: the file must
  // be the one created, with what this process wrote (a new file may get
  // the inode number of a removed one at once).
  os_file_info info;
  char text[64];
  if (os_stat_path(lock->path, 0, &info) != 0 || info.device != lock->device ||
      info.file_id != lock->file_id || !read_lock(lock->path, &info, text, sizeof text) ||
      strcmp(text, lock->text) != 0) {
    return;
  }
  os_unlink(lock->path);
}

void work_lock_clear_ended(const char *file) {
  char path[WORK_LOCK_PATH_MAX];
  if ((size_t)snprintf(path, sizeof path, "%s%s", file, WORK_LOCK_SUFFIX) >= sizeof path) {
    return;
  }
  os_file_info info;
  if (os_stat_path(path, 0, &info) != 0) return;
  int pid = ended_tovrik_owner(path, &info);
  if (pid != 0) remove_ended(path, pid);
}
