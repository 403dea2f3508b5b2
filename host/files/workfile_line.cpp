/*
 * Cuts the work file into lines and finds the parts of an assignment line by offset. work_fetch
 * turns CR LF into a line feed, while work_fetch_raw keeps the bytes for copying and
 * work_raw_text_length then finds the same end of text. A negative result of
 * work_line_numbers_start must be ruled out before it serves as an offset.
 */
#include "host/files/workfile_line.h"

#include <string.h>

#include "platform/os_compiler.h"

int work_fetch(FILE *file, char *buf) {
  int n = 0;
  while (n < WORK_FETCH_CHARS) {
    int c = getc(file);
    if (c == EOF) break;
    if (c == '\r') {
      // CR LF is a line end, and so is a CR that ends the file: a rewrite
      // adds a line feed after it, and the line must read the same then.
      int next = getc(file);
      if (next == '\n' || next == EOF) {
        c = '\n';
      } else {
        // A CR inside a line stays as text, and the character after it is read again.
        ungetc(next, file);
      }
    }
    buf[n++] = (char)c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

int work_fetch_raw(FILE *file, char *buf) {
  int n = 0;
  while (n < WORK_RAW_CHARS) {
    int c = getc(file);
    if (c == EOF) break;
    buf[n++] = (char)c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

int work_raw_text_length(const char *buf, int length) {
  if (length > 0 && buf[length - 1] == '\n') {
    length--;
    if (length > 0 && buf[length - 1] == '\r') length--;
  } else if (length > 0 && length < WORK_RAW_CHARS && buf[length - 1] == '\r') {
    length--;  // a CR that ends the file
  }
  return length;
}

int work_skip_bom(FILE *file) {
  char start[WORK_BOM_LENGTH];
  if (fread(start, 1, WORK_BOM_LENGTH, file) == WORK_BOM_LENGTH &&
      memcmp(start, WORK_BOM, WORK_BOM_LENGTH) == 0) {
    return 1;
  }
  // Also clears the end-of-file state that a file shorter than the mark leaves.
  rewind(file);
  return 0;
}

int work_line_numbers_start(const char *line, int length) {
  if (length < 7 || os_strncasecmp(line, "Factor=", 7) != 0) return WORK_LINE_NOT_FACTOR;
  int commas = 0, first_comma = -1;
  for (int i = 0; i < length; i++) {
    if (line[i] == ',') {
      if (first_comma < 0) first_comma = i;
      commas++;
    }
  }
  if (commas == 2) return 7;
  // "Factor=N/A,1000003,60,64" has its first comma at 10, so this gives 11.
  if (commas == 3) return first_comma + 1;
  return WORK_LINE_BAD_COMMAS;
}

int work_line_id_length(const char *line, int start) {
  // Start 11 gives 11 - 7 - 1 = 3, the length of "N/A".
  int length = start > WORK_ID_START ? start - WORK_ID_START - 1 : 0;
  const char *nul = (const char *)memchr(line + WORK_ID_START, '\0', (size_t)length);
  return nul == NULL ? length : (int)(nul - (line + WORK_ID_START));
}

int work_numbers_canonical(const char *text, int length, unsigned int exp, int bit_min,
                           int bit_max) {
  char canonical[48];
  int n = snprintf(canonical, sizeof canonical, "%u,%d,%d", exp, bit_min, bit_max);
  // Equal lengths are required first, so "060" or a trailing space fails.
  return n == length && memcmp(text, canonical, (size_t)n) == 0;
}
