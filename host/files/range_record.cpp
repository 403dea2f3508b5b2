/*
 * Tells, after an interruption, whether a line about to be appended to a results file arrived
 * there. Before the append, range_record_expect notes where the line will start, its length and
 * its CRC-32; range_record_settle looks for exactly that text and, when it finds it, credits the
 * factor or the summary. The record must be saved between noting and appending, or a restart has
 * nothing to compare with.
 */
#include "host/files/range_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/files/checkpoint.h"
#include "host/files/regular_file.h"
#include "platform/os_files.h"

void range_record_clear(range_record *record) { memset(record, 0, sizeof *record); }

// A record that knows no identifier fits every line; NULL is compared as the empty identifier.
int range_record_of_line(const range_record *record, const char *assignment_id) {
  return !record->id_known || strcmp(record->id, assignment_id != NULL ? assignment_id : "") == 0;
}

int range_record_has_summary(const range_record *record, const char *file) {
  for (int i = 0; i < record->summaries; i++) {
    if (strcmp(record->summary_file[i], file) == 0) return 1;
  }
  return 0;
}

void range_record_add_summary(range_record *record, const char *file) {
  // A name already listed, or a full table, leaves the record unchanged, so the index below stays
  // in range.
  if (range_record_has_summary(record, file) || record->summaries == RECORD_FILES_MAX) return;
  snprintf(record->summary_file[record->summaries++], RECORD_NAME_MAX + 1, "%s", file);
}

// The size of the file now; a file that is not there (or no regular file,
// which takes no line) holds nothing yet.
static long long file_length(const char *file) {
  os_file_info info;
  if (os_stat_path(file, 1, &info) != 0 || info.type != OS_FILE_REGULAR) return 0;
  return info.size;
}

int range_record_expect(range_record *record, const char *file, const char *line,
                        const char *factor) {
  // Refused before any field changes, as a name or factor cut short would later be taken for
  // another.
  if (strlen(file) > RECORD_NAME_MAX || strlen(factor) > FACTOR_DIGITS_MAX) return 1;
  record->pending = 1;
  snprintf(record->pending_file, sizeof record->pending_file, "%s", file);
  // The line is expected at the present end: with 1234 bytes in the file, it is looked for from
  // offset 1234.
  record->pending_offset = file_length(file);
  record->pending_length = (int)strlen(line);
  record->pending_crc = checkpoint_crc32(line, record->pending_length);
  snprintf(record->pending_factor, sizeof record->pending_factor, "%s", factor);
  return 0;
}

// Whether the file holds the pending line, byte for byte, at its offset.
static int pending_line_written(const range_record *record) {
  os_file_info info;
  if (os_stat_path(record->pending_file, 1, &info) != 0 || info.type != OS_FILE_REGULAR) return 0;
  FILE *file = open_regular(record->pending_file, "r");
  if (file == NULL) return 0;
  int found = 0;
  char *text = (char *)malloc((size_t)record->pending_length + 1);
  // A file that ends before the whole line gives a short read, which counts as not written.
  if (text != NULL && os_stream_seek(file, record->pending_offset) == 0 &&
      fread(text, 1, (size_t)record->pending_length, file) == (size_t)record->pending_length) {
    found = checkpoint_crc32(text, record->pending_length) == record->pending_crc;
  }
  free(text);
  fclose(file);
  return found;
}

void range_record_settle(range_record *record, factor_list *found) {
  if (!record->pending) return;
  if (pending_line_written(record)) {
    // An empty factor marks the pending line as a summary.
    if (record->pending_factor[0] != '\0') {
      factor_list_add(found, record->pending_factor);
    } else {
      range_record_add_summary(record, record->pending_file);
    }
  }
  // Cleared either way, so a second call credits nothing again.
  record->pending = 0;
}
