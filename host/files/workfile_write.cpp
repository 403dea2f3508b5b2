// The work file holds weeks of assignments, so it is never deleted: the new
// content is written to a temporary file in the same directory, flushed to
// the disk and renamed over the work file in one step, and the rename is
// flushed to the disk too (replace_file.h). At every moment the work file is
// either the old or the new one, whole.
//
// Two more things keep a line from being lost. Someone may append to the work
// file while it is copied: right before the rename the work file must still
// be the very file that was read, else the copy starts over from its new
// content. And the work file may be a symbolic link: the file it names is
// replaced, beside itself, and the link stays. The temporary file is created
// afresh, so that a link planted at its name is never followed.
#include "host/files/workfile_write.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "host/files/regular_file.h"
#include "host/files/replace_file.h"
#include "host/files/workfile_line.h"
#include "platform/os_files.h"

void (*work_rewrite_hook)(const char *filename) = NULL;

#define WORK_PATH_MAX 4096
// Symbolic links followed before giving up, as the system's own limit.
#define WORK_LINK_DEPTH 40
// The work file changed while it was copied: copy it again.
#define REWRITE_AGAIN (-1)

// The temporary file's path: WORK_TEMP_FILE in the work file's directory.
static void temp_path_for(const char *filename, char *path, size_t size) {
  int dir_length = os_directory_length(filename);
  snprintf(path, size, "%.*s%s", dir_length, filename, WORK_TEMP_FILE);
}

static int write_all(FILE *out, const char *text, int length) {
  return fwrite(text, 1, (size_t)length, out) == (size_t)length;
}

// The file that filename names in the end: a symbolic link, or a chain of
// them, is followed to its target (a relative target is taken from the
// link's directory). 0, or -1 for a name that cannot be followed.
int work_resolve_links(const char *filename, char *path, size_t size) {
  if ((size_t)snprintf(path, size, "%s", filename) >= size) return -1;
  for (int depth = 0; depth < WORK_LINK_DEPTH; depth++) {
    char target[WORK_PATH_MAX];
    long long n = os_readlink(path, target, sizeof target);
    if (n < 0) return errno == EINVAL ? 0 : -1;  // EINVAL: not a link
    int dir_length = target[0] == '/' ? 0 : os_directory_length(path);
    char next[WORK_PATH_MAX];
    if ((size_t)snprintf(next, sizeof next, "%.*s%s", dir_length, path, target) >= sizeof next) {
      return -1;
    }
    snprintf(path, size, "%s", next);
  }
  return -1;
}

// The same file, not touched since: device, inode, size and modification
// time to the nanosecond.
int work_file_unchanged(const os_file_info *before, const os_file_info *now) {
  return os_same_file(before, now) && before->size == now->size &&
         before->modified_ns == now->modified_ns;
}

// A writer that opened the work file just before the rename still appends to
// the old file, which no name reaches any more, and its write may still be
// under way when the rename is done: until the old file has been quiet for
// a while (2 ms), what it gains after the check is carried over, as written,
// to the end of the new work file. (A writer that keeps the work file open
// for longer is not helped by this, nor by anything short of a lock it
// would have to take.)
#define LATE_APPEND_WAIT_US 200
#define LATE_APPEND_QUIET_POLLS 10
void work_carry_over_late_appends(FILE *in, long long copied, const char *path) {
  // A writer that opened the old file just before the rename may write a
  // moment later, and much later on a loaded machine: the old file is
  // watched until it has stayed quiet for LATE_APPEND_QUIET_POLLS polls in a
  // row, and whatever it gains meanwhile is carried over.
  for (int quiet = 0; quiet < LATE_APPEND_QUIET_POLLS;) {
    std::this_thread::sleep_for(std::chrono::microseconds(LATE_APPEND_WAIT_US));
    os_file_info now;
    if (os_stat_fd(fileno(in), &now) != 0) return;
    if (now.size <= copied) {
      quiet++;
      continue;
    }
    quiet = 0;
    if (os_stream_seek(in, copied) != 0) return;
    int fd = os_open(path, OS_OPEN_WRITE | OS_OPEN_APPEND | OS_OPEN_NO_FOLLOW | OS_OPEN_NON_BLOCK);
    if (fd < 0) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
      if (os_write(fd, buf, n) != (long long)n) break;
      copied += (long long)n;
    }
    clearerr(in);
    os_fsync(fd);
    os_close(fd);
  }
}

// Whether the line of `text` characters, its numbers at `start`, is one of
// this identifier and these numbers.
static int line_is_assignment(const char *line, int text, int start, const char *assignment_id,
                              unsigned int exp, int bit_min, int bit_max) {
  int id_length = work_line_id_length(line, start);
  return (size_t)id_length == strlen(assignment_id) &&
         memcmp(line + WORK_ID_START, assignment_id, (size_t)id_length) == 0 &&
         work_numbers_canonical(line + start, text - start, exp, bit_min, bit_max);
}

// One copy of the work file with the assignment changed, renamed over the
// work file if nobody touched it meanwhile; REWRITE_AGAIN if somebody did.
// Each copy looks for the line afresh, in the content it copies.
static int rewrite_once(const char *filename, const char *assignment_id, unsigned int exp,
                        int bit_min, int bit_max, int new_bit_min) {
  FILE *in = open_regular(filename, "r");
  if (in == NULL) return MODIFY_CANT_OPEN_WORKFILE;
  os_file_info read_from;
  char target[WORK_PATH_MAX];
  if (os_stat_fd(fileno(in), &read_from) != 0 ||
      work_resolve_links(filename, target, sizeof target) != 0) {
    fclose(in);
    return MODIFY_CANT_OPEN_WORKFILE;
  }
  char temp[WORK_PATH_MAX];
  temp_path_for(target, temp, sizeof temp);
  FILE *out = create_temporary(temp);
  if (out == NULL) {
    fclose(in);
    return MODIFY_CANT_OPEN_TEMP;
  }
  int result = MODIFY_NOT_FOUND;
  int written = 1;
  if (work_skip_bom(in)) written &= write_all(out, WORK_BOM, WORK_BOM_LENGTH);
  // Lines are copied as their bytes stand, line ends included; the
  // assignment's line gets its new numbers but keeps its prefix and line
  // end, and a last line without a line feed gains one. So every other line
  // stays byte for byte what it was, a twin of the assignment's line too.
  char raw[WORK_RAW_BUFFER];
  int length;
  while ((length = work_fetch_raw(in, raw)) > 0) {
    int text = work_raw_text_length(raw, length);
    int ended = raw[length - 1] == '\n';
    if (text >= WORK_FETCH_CHARS) {
      // Too long to be an assignment: copied unchanged, piece by piece.
      written &= write_all(out, raw, length);
      while (!ended && (length = work_fetch_raw(in, raw)) > 0) {
        written &= write_all(out, raw, length);
        ended = raw[length - 1] == '\n';
      }
      continue;
    }
    int start = work_line_numbers_start(raw, text);
    if (result == MODIFY_NOT_FOUND && start >= 0 &&
        line_is_assignment(raw, text, start, assignment_id, exp, bit_min, bit_max)) {
      result = MODIFY_DONE;
      if (new_bit_min > 0) {
        // The new numbers, with the line's own line end.
        written &= write_all(out, raw, start);
        written &= fprintf(out, "%u,%d,%d", exp, new_bit_min, bit_max) > 0;
        written &= write_all(out, raw + text, length - text);
        if (!ended) written &= putc('\n', out) != EOF;
      }
      continue;
    }
    written &= write_all(out, raw, length);
    if (!ended) written &= putc('\n', out) != EOF;
  }
  long long copied = os_stream_tell(in);
  written &= replace_seal(out).step == REPLACE_DONE;
  if (!written) {
    fclose(in);
    os_remove(temp);
    return MODIFY_CANT_WRITE_TEMP;
  }
  if (work_rewrite_hook != NULL) work_rewrite_hook(filename);
  os_file_info now;
  if (copied != read_from.size || os_stat_path(target, 1, &now) != 0 ||
      !work_file_unchanged(&read_from, &now)) {
    fclose(in);
    os_remove(temp);
    return REWRITE_AGAIN;
  }
  if (!replace_in_place(replace_commit(temp, target))) {
    fclose(in);
    os_remove(temp);
    return MODIFY_CANT_RENAME;
  }
  work_carry_over_late_appends(in, copied, target);
  fclose(in);
  return result;
}

int modify_assignment(const char *filename, const char *assignment_id, unsigned int exp,
                      int bit_min, int bit_max, int new_bit_min) {
  // A work file that keeps changing under every copy is left as it is, as
  // one that cannot be renamed over.
  for (int attempt = 0; attempt < WORK_REWRITE_ATTEMPTS; attempt++) {
    int result = rewrite_once(filename, assignment_id, exp, bit_min, bit_max, new_bit_min);
    if (result != REWRITE_AGAIN) return result;
  }
  return MODIFY_CANT_RENAME;
}

int clear_assignment(const char *filename, const char *assignment_id, unsigned int exp, int bit_min,
                     int bit_max) {
  return modify_assignment(filename, assignment_id, exp, bit_min, bit_max, 0);
}
