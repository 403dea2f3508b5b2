#include "host/files/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

int (*replace_fsync)(int fd) = fsync;

// The outcome of a step that failed, with the errno it left (EIO when it
// left none, as after an earlier write error that stdio only remembers).
static replace_outcome failed(replace_step step) {
  replace_outcome outcome = {step, errno != 0 ? errno : EIO};
  return outcome;
}

int replace_in_place(replace_outcome outcome) {
  return outcome.step == REPLACE_DONE || outcome.step == REPLACE_DIRECTORY_NOT_FLUSHED;
}

FILE *create_temporary(const char *path) {
  // unlink removes a symbolic link itself, not the file it names; it fails on
  // a directory, which is then left alone.
  if (unlink(path) != 0 && errno != ENOENT) return NULL;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return NULL;
  FILE *file = fdopen(fd, "w");
  if (file == NULL) {
    int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
  }
  return file;
}

replace_outcome replace_seal(FILE *file) {
  replace_outcome outcome = {REPLACE_DONE, 0};
  errno = 0;
  // stdio writes on after a short write of the kernel, so a stream without
  // an error holds every byte it was given.
  if (fflush(file) != 0 || ferror(file)) {
    outcome = failed(REPLACE_CANT_WRITE);
  } else if (replace_fsync(fileno(file)) != 0) {
    outcome = failed(REPLACE_CANT_FLUSH);
  }
  if (fclose(file) != 0 && outcome.step == REPLACE_DONE) outcome = failed(REPLACE_CANT_FLUSH);
  return outcome;
}

int sync_directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  int length = slash == NULL ? 0 : (int)(slash - path + 1);
  char directory[PATH_MAX];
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
  int result = replace_fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

replace_outcome replace_commit(const char *temp, const char *target) {
  replace_outcome outcome = {REPLACE_DONE, 0};
  if (rename(temp, target) != 0) return failed(REPLACE_CANT_RENAME);
  if (sync_directory_of(target) != 0) outcome = failed(REPLACE_DIRECTORY_NOT_FLUSHED);
  return outcome;
}

replace_outcome replace_file(const char *target, const char *temp, const char *text,
                             size_t length) {
  FILE *file = create_temporary(temp);
  if (file == NULL) return failed(REPLACE_CANT_CREATE);
  replace_outcome outcome = {REPLACE_DONE, 0};
  if (fwrite(text, 1, length, file) != length) outcome = failed(REPLACE_CANT_WRITE);
  replace_outcome sealed = replace_seal(file);
  if (outcome.step == REPLACE_DONE) outcome = sealed;
  if (outcome.step == REPLACE_DONE) outcome = replace_commit(temp, target);
  // Only the rename removes the temporary file's name; a failure before it,
  // or of it, leaves the name to be removed here.
  if (!replace_in_place(outcome)) remove(temp);
  return outcome;
}
