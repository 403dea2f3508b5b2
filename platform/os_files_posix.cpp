/*
 * Carries out the file calls of platform/os_files.h on POSIX systems, mostly by handing each to
 * one system call and leaving errno as that call set it. Where cleanup follows a failure, errno is
 * saved or set again afterwards, so the caller sees the first cause. Both stat calls go through
 * one conversion, and the directory flush finds its directory with os_directory_length. Leases
 * share a process-wide count and the saved SIGIO action, so each lease taken must be released
 * exactly once.
 */
#include "platform/os_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int os_open(const char *path, int flags) {
  // Reading and writing is two bits (1 | 2 = 3), so both must be tested before the write bit
  // alone. OS_OPEN_WRITE | OS_OPEN_CREATE is 6: 6 & 3 is 2, not 3, so it opens O_WRONLY.
  int access = (flags & OS_OPEN_READ_WRITE) == OS_OPEN_READ_WRITE ? O_RDWR
               : (flags & OS_OPEN_WRITE) != 0                     ? O_WRONLY
                                                                  : O_RDONLY;
  // O_CLOEXEC takes effect within the open itself, leaving no moment in which another thread's
  // fork and exec could inherit the descriptor.
  int system_flags = access | O_NOCTTY | O_CLOEXEC;
  if (flags & OS_OPEN_CREATE) system_flags |= O_CREAT;
  if (flags & OS_OPEN_EXCLUSIVE) system_flags |= O_EXCL;
  if (flags & OS_OPEN_TRUNCATE) system_flags |= O_TRUNC;
  if (flags & OS_OPEN_APPEND) system_flags |= O_APPEND;
  if (flags & OS_OPEN_NO_FOLLOW) system_flags |= O_NOFOLLOW;
  if (flags & OS_OPEN_NON_BLOCK) system_flags |= O_NONBLOCK;
  return open(path, system_flags, 0666);
}

int os_close(int fd) { return close(fd); }

long long os_read(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }

// Fewer bytes than size may be written without that being a failure; the caller goes on from the
// count returned.
long long os_write(int fd, const void *buffer, size_t size) { return write(fd, buffer, size); }

long long os_pread(int fd, void *buffer, size_t size, long long offset) {
  return pread(fd, buffer, size, (off_t)offset);
}

long long os_pwrite(int fd, const void *buffer, size_t size, long long offset) {
  return pwrite(fd, buffer, size, (off_t)offset);
}

int os_dup(int fd) { return dup(fd); }

int os_fsync(int fd) { return fsync(fd); }

int os_seek(int fd, long long offset) {
  return lseek(fd, (off_t)offset, SEEK_SET) == (off_t)offset ? 0 : -1;
}

int os_truncate(int fd, long long length) { return ftruncate(fd, (off_t)length); }

int os_set_blocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first; otherwise
  // O_APPEND would be lost.
  int status = fcntl(fd, F_GETFL);
  if (status < 0) return -1;
  return fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
}

FILE *os_fdopen(int fd, const char *mode) { return fdopen(fd, mode); }

int os_stream_seek(FILE *stream, long long offset) {
  return fseeko(stream, (off_t)offset, SEEK_SET);
}

long long os_stream_tell(FILE *stream) { return (long long)ftello(stream); }

static void fill_info(const struct stat *from, os_file_info *info) {
  info->device = (uint64_t)from->st_dev;
  info->file_id = (uint64_t)from->st_ino;
  info->size = (long long)from->st_size;
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  info->modified_ns = (long long)from->st_mtim.tv_sec * 1000000000LL + from->st_mtim.tv_nsec;
  info->type = S_ISREG(from->st_mode)   ? OS_FILE_REGULAR
               : S_ISDIR(from->st_mode) ? OS_FILE_DIRECTORY
               : S_ISLNK(from->st_mode) ? OS_FILE_LINK
                                        : OS_FILE_OTHER;
}

int os_stat_fd(int fd, os_file_info *info) {
  struct stat from;
  if (fstat(fd, &from) != 0) return -1;
  fill_info(&from, info);
  return 0;
}

int os_stat_path(const char *path, int follow, os_file_info *info) {
  struct stat from;
  if ((follow ? stat(path, &from) : lstat(path, &from)) != 0) return -1;
  fill_info(&from, info);
  return 0;
}

int os_same_file(const os_file_info *a, const os_file_info *b) {
  return a->device == b->device && a->file_id == b->file_id;
}

int os_rename(const char *from, const char *to) { return rename(from, to); }

int os_unlink(const char *path) { return unlink(path); }

int os_remove(const char *path) { return remove(path); }

int os_link(const char *existing, const char *new_path) { return link(existing, new_path); }

long long os_readlink(const char *path, char *target, size_t size) {
  // With size 0, size - 1 below would wrap to the largest size_t.
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  // readlink adds no NUL and cuts a long target silently: with size 8, a 10-byte target yields 7
  // bytes, the NUL at target[7] and a result of 7.
  ssize_t n = readlink(path, target, size - 1);
  if (n < 0) return -1;
  target[n] = '\0';
  return n;
}

int os_directory_length(const char *path) {
  const char *slash = strrchr(path, '/');
  // "dir/a.txt" gives 4 and "/a" gives 1, so the root keeps its slash.
  return slash == NULL ? 0 : (int)(slash - path + 1);
}

int os_sync_directory(const char *path, int (*flush)(int fd)) {
  int length = os_directory_length(path);
  char directory[PATH_MAX];
  // A length equal to the buffer's size is refused too, as the NUL would not fit and a shortened
  // path could name another directory.
  if (length >= (int)sizeof directory) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (length == 0) {
    snprintf(directory, sizeof directory, ".");
  } else {
    snprintf(directory, sizeof directory, "%.*s", length, path);
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = (flush != NULL ? flush : fsync)(fd);
  // close may overwrite the errno of a failed flush.
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

struct os_directory {
  DIR *dir;
};

os_directory *os_directory_open(const char *path) {
  DIR *dir = opendir(path);
  if (dir == NULL) return NULL;
  os_directory *directory = (os_directory *)malloc(sizeof *directory);
  if (directory == NULL) {
    closedir(dir);
    // Set after closedir, which may change errno itself.
    errno = ENOMEM;
    return NULL;
  }
  directory->dir = dir;
  return directory;
}

const char *os_directory_next(os_directory *directory) {
  dirent *entry = readdir(directory->dir);
  return entry == NULL ? NULL : entry->d_name;
}

void os_directory_close(os_directory *directory) {
  closedir(directory->dir);
  free(directory);
}

os_lock_end os_lock_exclusive(int fd) {
  // The lock belongs to the open file, not the process: a second open of the same file here is
  // refused too, while a dup shares the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return OS_LOCK_TAKEN;
  return errno == EWOULDBLOCK ? OS_LOCK_BUSY : OS_LOCK_FAILED;
}

// The kernel tells the holder of a lease that someone opens the file with
// SIGIO, whose default ends the process: it is ignored while a lease is
// held (os_lease_intact asks instead), and put back after.
static int leases_held = 0;
static struct sigaction sigio_before;

static void ignore_sigio(void) {
  // Only the first lease saves the old action; a later one would save SIG_IGN in its place.
  if (leases_held++ > 0) return;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGIO, &ignore, &sigio_before);
}

static void restore_sigio(void) {
  if (leases_held == 0 || --leases_held > 0) return;
  sigaction(SIGIO, &sigio_before, NULL);
}

os_lease_end os_lease_take(int fd) {
  // Done before the lease exists, since an open for writing may send SIGIO as soon as it does.
  ignore_sigio();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return OS_LEASE_HELD;
  int error = errno;
  restore_sigio();
  errno = error;
  // EAGAIN: someone has it open for writing. Anything else: no leases for
  // this file.
  return error == EAGAIN || error == EBUSY ? OS_LEASE_WRITER_OPEN : OS_LEASE_UNSUPPORTED;
}

// Once an open for writing is waiting, F_GETLEASE reports F_UNLCK, the type the lease must change
// to, so one comparison covers both a lost lease and one being broken.
int os_lease_intact(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void os_lease_release(int fd) {
  // Let go while SIGIO is still ignored; in the other order a signal in between could end the
  // process.
  fcntl(fd, F_SETLEASE, F_UNLCK);
  restore_sigio();
}
