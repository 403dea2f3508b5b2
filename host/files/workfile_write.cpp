// The work file holds weeks of assignments, so it is never deleted: the new
// content is written to a temporary file in the same directory, flushed to
// the disk and renamed over the work file in one step. At every moment the
// work file is either the old or the new one, whole.
#include "host/files/workfile_write.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host/files/workfile_line.h"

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
  // Lines are copied as their bytes stand, line ends included; a matching
  // line gets its new numbers but keeps its prefix and line end, and a last
  // line without a line feed gains one. So every other line stays byte for
  // byte what it was.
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
    if (start >= 0 && work_numbers_canonical(raw + start, text - start, exp, bit_min, bit_max)) {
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
  fclose(in);
  written &= fflush(out) == 0;
  written &= fsync(fileno(out)) == 0;
  written &= fclose(out) == 0;
  if (!written) {
    remove(temp);
    return MODIFY_CANT_WRITE_TEMP;
  }
  if (rename(temp, filename) != 0) {
    remove(temp);
    return MODIFY_CANT_RENAME;
  }
  return result;
}

int clear_assignment(const char *filename, unsigned int exp, int bit_min, int bit_max) {
  return modify_assignment(filename, exp, bit_min, bit_max, 0);
}
