// The work file holds weeks of assignments, so it is never deleted: the new
// content is written to a temporary file in the same directory, flushed to
// the disk and renamed over the work file in one step. At every moment the
// work file is either the old or the new one, whole.
#include "host/workfile_write.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host/workfile_line.h"

// The temporary file's path: WORK_TEMP_FILE in the work file's directory.
static void temp_path_for(const char *filename, char *path, size_t size) {
  const char *slash = strrchr(filename, '/');
  int dir_length = slash == NULL ? 0 : (int)(slash - filename + 1);
  snprintf(path, size, "%.*s%s", dir_length, filename, WORK_TEMP_FILE);
}

static int write_all(FILE *out, const char *text, int length) {
  return fwrite(text, 1, (size_t)length, out) == (size_t)length;
}

int modify_assignment(const char *filename, unsigned int exp, int bit_min, int bit_max,
                      int new_bit_min) {
  FILE *in = fopen(filename, "r");
  if (in == NULL) return MODIFY_CANT_OPEN_WORKFILE;
  char temp[4096];
  temp_path_for(filename, temp, sizeof temp);
  FILE *out = fopen(temp, "w");
  if (out == NULL) {
    fclose(in);
    return MODIFY_CANT_OPEN_TEMP;
  }
  int result = MODIFY_NOT_FOUND;
  int written = 1;
  char line[WORK_FETCH_BUFFER];
  int length;
  while ((length = work_fetch(in, line)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (length == WORK_FETCH_CHARS) {
      // Too long to be an assignment: copied unchanged, piece by piece.
      written &= write_all(out, line, length);
      int n = 0;
      while ((n = work_fetch(in, line)) > 0) {
        written &= write_all(out, line, n);
        if (line[n - 1] == '\n') break;
      }
      continue;
    }
    int start = work_line_numbers_start(line, length);
    if (start >= 0 && work_numbers_canonical(line + start, length - start, exp, bit_min, bit_max)) {
      result = MODIFY_DONE;
      if (new_bit_min > 0) {
        written &= write_all(out, line, start);
        written &= fprintf(out, "%u,%d,%d\n", exp, new_bit_min, bit_max) > 0;
      }
      continue;
    }
    written &= write_all(out, line, length);
    written &= putc('\n', out) != EOF;
  }
  fclose(in);
  written &= fflush(out) == 0;
  written &= fsync(fileno(out)) == 0;
  written &= fclose(out) == 0;
  if (!written || rename(temp, filename) != 0) {
    remove(temp);
    return MODIFY_CANT_RENAME;
  }
  return result;
}

int clear_assignment(const char *filename, unsigned int exp, int bit_min, int bit_max) {
  return modify_assignment(filename, exp, bit_min, bit_max, 0);
}
