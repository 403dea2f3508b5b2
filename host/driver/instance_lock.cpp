#include "host/driver/instance_lock.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "platform/os_files.h"
#include "platform/os_process.h"

// The holder writes its id right after it took the lock: a start that comes
// in between finds the file empty or with the id of an earlier holder, and
// reads again for a while.
#define HOLDER_READ_ATTEMPTS 50
#define HOLDER_READ_PAUSE_US 10000

// The process id the file holds: one decimal number and a line feed, else 0.
static int read_holder(int fd) {
  char text[32];
  long long n = os_pread(fd, text, sizeof text - 1, 0);
  if (n <= 1 || text[n - 1] != '\n') return 0;
  text[n - 1] = '\0';
  char *end;
  long pid = strtol(text, &end, 10);
  return *end == '\0' && pid > 0 && pid <= 0x7FFFFFFF ? (int)pid : 0;
}

int take_instance_lock(const char *path, int *holder) {
  *holder = 0;
  // Never through a link planted at its name; the descriptor stays open
  // (the lock lives as long as it does) and goes to no other program.
  int fd =
      os_open(path, OS_OPEN_READ_WRITE | OS_OPEN_CREATE | OS_OPEN_NO_FOLLOW | OS_OPEN_NON_BLOCK);
  if (fd < 0) return INSTANCE_LOCK_UNAVAILABLE;
  os_file_info info;
  if (os_stat_fd(fd, &info) != 0) {
    int saved = errno;
    os_close(fd);
    errno = saved;
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  if (info.type != OS_FILE_REGULAR) {
    os_close(fd);
    return INSTANCE_LOCK_NOT_REGULAR;
  }
  os_lock_end locked = os_lock_exclusive(fd);
  if (locked == OS_LOCK_FAILED) {
    int saved = errno;
    os_close(fd);
    errno = saved;
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  if (locked == OS_LOCK_BUSY) {
    for (int attempt = 0; attempt < HOLDER_READ_ATTEMPTS && *holder == 0; attempt++) {
      *holder = read_holder(fd);
      if (*holder == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(HOLDER_READ_PAUSE_US));
      }
    }
    os_close(fd);
    return INSTANCE_LOCK_BUSY;
  }
  char text[32];
  int length = snprintf(text, sizeof text, "%d\n", os_process_id());
  // The id only names the holder in the other's message; the lock holds
  // without it.
  if (os_truncate(fd, 0) == 0) {
    long long written = os_pwrite(fd, text, (size_t)length, 0);
    (void)written;
  }
  return INSTANCE_LOCK_TAKEN;
}

int claim_folder(void) {
  int holder = 0;
  switch (take_instance_lock(INSTANCE_LOCK_FILE, &holder)) {
    case INSTANCE_LOCK_TAKEN: return 0;
    case INSTANCE_LOCK_BUSY:
      if (holder != 0) {
        printf("ERROR: another tovrik (process %d) is running in this folder\n", holder);
      } else {
        printf("ERROR: another tovrik is running in this folder\n");
      }
      return 1;
    case INSTANCE_LOCK_NOT_REGULAR:
      printf(
          "WARNING: can't lock \"%s\" (not a regular file); a second tovrik in this folder "
          "would not be noticed\n",
          INSTANCE_LOCK_FILE);
      return 0;
    default:
      printf(
          "WARNING: can't lock \"%s\" (%s); a second tovrik in this folder would not be noticed\n",
          INSTANCE_LOCK_FILE, strerror(errno));
      return 0;
  }
}
