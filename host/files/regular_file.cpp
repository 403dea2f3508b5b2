#include "host/files/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void report_not_regular(const char *path) {
  printf("ERROR: \"%s\" is not a regular file\n", path);
}

FILE *open_regular(const char *path, const char *mode) {
  int access = strchr(mode, '+') != NULL ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  int flags;
  switch (mode[0]) {
    case 'r': flags = access; break;
    // Truncated only once it is known to be a regular file.
    case 'w': flags = access | O_CREAT; break;
    case 'a': flags = access | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
  }
  // O_NONBLOCK: opening a FIFO waits for its other end, forever if there is
  // none. The type is taken from the descriptor itself, so that nothing can
  // be swapped in between a check of the name and the open.
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    // A directory opened for writing, a FIFO without a reader opened for
    // writing, a socket, a device without its driver.
    if (errno == EISDIR || errno == ENXIO) report_not_regular(path);
    return NULL;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return NULL;
  }
  if (!S_ISREG(info.st_mode)) {
    report_not_regular(path);
    close(fd);
    errno = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    return NULL;
  }
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      (mode[0] == 'w' && ftruncate(fd, 0) != 0)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return NULL;
  }
  FILE *file = fdopen(fd, mode);
  if (file == NULL) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}
