#include "host/files/replace_file.h"

#include <errno.h>
#include <string.h>

#include "platform/os_files.h"

int (*replace_fsync)(int fd) = os_fsync;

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
  if (os_unlink(path) != 0 && errno != ENOENT) return NULL;
  int fd = os_open(path, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE | OS_OPEN_NO_FOLLOW);
  if (fd < 0) return NULL;
  FILE *file = os_fdopen(fd, "w");
  if (file == NULL) {
    int saved = errno;
    os_close(fd);
    os_unlink(path);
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

int sync_directory_of(const char *path) { return os_sync_directory(path, replace_fsync); }

replace_outcome replace_commit(const char *temp, const char *target) {
  replace_outcome outcome = {REPLACE_DONE, 0};
  if (os_rename(temp, target) != 0) return failed(REPLACE_CANT_RENAME);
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
  if (!replace_in_place(outcome)) os_remove(temp);
  return outcome;
}
