/*
 * Builds the one-line summary of a finished range and sends the same text to the results file and
 * the console, as the run mode allows. Each append opens and closes the file, so no line waits in
 * a buffer between calls. A line that can't be stored is printed inside a warning instead.
 */
#include "host/results.h"

#include <stdio.h>
#include <string.h>

int results_append(const char *line) {
  FILE *file = fopen(RESULTS_FILE, "a");
  int ok = file != NULL;
  if (ok) {
    ok = fputs(line, file) >= 0;
    // The close stands first so that it runs even after a failed write; buffered text may reach
    // the disk only here, so its result counts too.
    ok = (fclose(file) == 0) && ok;
  }
  if (!ok) {
    int length = (int)strlen(line);
    // The warning ends with its own line end.
    if (length > 0 && line[length - 1] == '\n') length--;
    printf("WARNING: can't write to \"%s\", this line is not recorded there: %.*s\n", RESULTS_FILE,
           length, line);
  }
  return ok ? 0 : 1;
}

void format_range_summary(char *out, int size, int stop_after_factor, unsigned int exp,
                          int bit_min, int bit_max, int factors, const char *kernel_name) {
  if (factors > 0) {
    snprintf(out, (size_t)size, "found %d factor(s) for M%u from 2^%2d to 2^%2d%s [tovrik %s %s]\n",
             factors, exp, bit_min, bit_max, stop_after_factor >= 2 ? " (partially tested)" : "",
             VERSION_STRING, kernel_name);
  } else {
    snprintf(out, (size_t)size, "no factor for M%u from 2^%d to 2^%d [tovrik %s %s]\n", exp,
             bit_min, bit_max, VERSION_STRING, kernel_name);
  }
}

void write_range_summary(const mystuff_t *mystuff, unsigned int exp, int bit_min, int bit_max,
                         int factors, const char *kernel_name) {
  if (mystuff->mode == MODE_SELFTEST_SHORT) return;
  char line[256];
  // The "(partially tested)" form belongs to normal runs only.
  int stop = mystuff->mode == MODE_NORMAL ? mystuff->stop_after_factor : 0;
  format_range_summary(line, sizeof line, stop, exp, bit_min, bit_max, factors, kernel_name);
  if (mystuff->mode == MODE_NORMAL) results_append(line);
  printf("%s", line);
}
