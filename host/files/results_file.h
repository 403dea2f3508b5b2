// The record files of results: append-only text files, one line a result,
// each line added by opening the file, appending and closing it, so that a
// kill loses no line that was reported as written.
#ifndef TOVRIK_RESULTS_FILE_H
#define TOVRIK_RESULTS_FILE_H

#define RESULTS_FILE "results.txt"
#define RESULTS_JSON_FILE "results.json.txt"

// Appends one line (with its line end) to a results file, opened as a
// regular file only. When the line cannot be recorded, says so on the
// console with the line itself; returns 0, or the system's error number of
// the first step that failed (a full disk shows only at the close).
int results_append_to(const char *filename, const char *line);

// The same for results.txt; returns 0 when the line was written, 1 when not.
int results_append(const char *line);

#endif
