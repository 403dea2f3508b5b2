#include "host/files/regular_file.h"

#include <errno.h>
#include <string.h>

#include "platform/os_files.h"

static void report_not_regular(const char *path) {
  printf("ERROR: \"%s\" is not a regular file\n", path);
}

// Closes fd, keeping the errno of what failed before.
static void close_keeping_errno(int fd) {
  int saved = errno;
  os_close(fd);
  errno = saved;
}

FILE *open_regular(const char *path, const char *mode) {
  int access = strchr(mode, '+') != NULL ? OS_OPEN_READ_WRITE
               : mode[0] == 'r'          ? OS_OPEN_READ
                                         : OS_OPEN_WRITE;
  int flags;
  switch (mode[0]) {
    case 'r': flags = access; break;
    // Truncated only once it is known to be a regular file.
    case 'w': flags = access | OS_OPEN_CREATE; break;
    case 'a': flags = access | OS_OPEN_CREATE | OS_OPEN_APPEND; break;
    default: errno = EINVAL; return NULL;
  }
  // Non-blocking: opening a FIFO waits for its other end, forever if there
  // is none. The type is taken from the descriptor itself, so that nothing
  // can be swapped in between a check of the name and the open.
  int fd = os_open(path, flags | OS_OPEN_NON_BLOCK);
  if (fd < 0) {
    // A directory opened for writing, a FIFO without a reader opened for
    // writing, a socket, a device without its driver.
    if (errno == EISDIR || errno == ENXIO) report_not_regular(path);
    return NULL;
  }
  os_file_info info;
  if (os_stat_fd(fd, &info) != 0) {
    close_keeping_errno(fd);
    return NULL;
  }
  if (info.type != OS_FILE_REGULAR) {
    report_not_regular(path);
    os_close(fd);
    errno = info.type == OS_FILE_DIRECTORY ? EISDIR : ENXIO;
    return NULL;
  }
  if (os_set_blocking(fd) != 0 || (mode[0] == 'w' && os_truncate(fd, 0) != 0)) {
    close_keeping_errno(fd);
    return NULL;
  }
  // The stream is binary wherever the system tells text from binary: every
  // file is written with "\n" line ends, and read as it stands.
  FILE *file = os_fdopen(fd, mode);
  if (file == NULL) close_keeping_errno(fd);
  return file;
}
