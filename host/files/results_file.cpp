/*
 * Appends one result line per call through a stream opened and closed each time, keeping the first
 * failure as both console warning and return value.
 */
#include "host/files/results_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/files/regular_file.h"

int results_append_to(const char *filename, const char *line) {
  FILE *file = open_regular(filename, "a");
  // EIO replaces an errno of 0, which would read as success.
  int error = file == NULL ? (errno != 0 ? errno : EIO) : 0;
  if (file != NULL) {
    if (fputs(line, file) < 0) error = errno != 0 ? errno : EIO;
    if (fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  if (error != 0) {
    int length = (int)strlen(line);
    // The format adds its own line end: "abc\n", length 4, prints 3 characters.
    if (length > 0 && line[length - 1] == '\n') length--;
    printf("WARNING: can't write to \"%s\", this line is not recorded there: %.*s\n", filename,
           length, line);
  }
  return error;
}

int results_append(const char *line) { return results_append_to(RESULTS_FILE, line) == 0 ? 0 : 1; }
