/*
 * Deletes checkpoints and side files of ended ranges whose line has left the work file. The sweep
 * collects exponents from the directory's file names, closes the directory, and only then loads
 * and removes, so nothing is deleted while the directory is being read. Each candidate passes from
 * checkpoint to side file to work file, and the first check it fails keeps its files.
 */
#include "host/driver/record_sweep.h"

#include <stdio.h>
#include <string.h>

#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/range_factors.h"
#include "host/files/regular_file.h"
#include "host/files/workfile_line.h"
#include "host/run/tf.h"
#include "platform/os_files.h"

int work_file_holds_range(const char *workfile, const range_record *record, unsigned int exp,
                          int bit_min, int bit_max) {
  FILE *file = open_regular(workfile, "r");
  if (file == NULL) return -1;
  work_skip_bom(file);
  char line[WORK_FETCH_BUFFER];
  int length, held = 0;
  while (!held && (length = work_fetch(file, line)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    int start = work_line_numbers_start(line, length);
    unsigned int e;
    int lo, hi;
    held = start >= 0 && sscanf(line + start, "%u,%d,%d", &e, &lo, &hi) == 3 && e == exp &&
           lo == bit_min && hi >= bit_max;
    // A line of the range that is not the record's sets held back to 0, so the search goes on to
    // the lines after it.
    if (held && record != NULL) {
      // The line's identifier as the reader takes it.
      char id[RECORD_ID_MAX + 1];
      int id_length = work_line_id_length(line, start);
      if (id_length > RECORD_ID_MAX) id_length = RECORD_ID_MAX;
      memcpy(id, line + WORK_ID_START, (size_t)id_length);
      id[id_length] = '\0';
      held = range_record_of_line(record, id);
    }
  }
  fclose(file);
  return held;
}

// The exponent of a checkpoint's name "M<exp>.ckp", or 0.
static unsigned int checkpoint_exponent(const char *name) {
  unsigned int exp = 0;
  int end = 0;
  // %n is stored only after ".ckp" has matched. For "M7.txt" end stays 0, name[0] is 'M', and the
  // name is refused.
  if (sscanf(name, "M%u.ckp%n", &exp, &end) != 1 || name[end] != '\0') return 0;
  char canonical[32];
  checkpoint_name(exp, canonical, sizeof canonical);
  // "M007.ckp" also reads as 7, but the name written for 7 is "M7.ckp", so it is not taken.
  return strcmp(canonical, name) == 0 ? exp : 0;
}

void sweep_finished_records(const char *workfile) {
  os_directory *dir = os_directory_open(".");
  if (dir == NULL) return;
  unsigned int finished[64];
  int count = 0;
  for (const char *name = os_directory_next(dir); name != NULL && count < 64;
       name = os_directory_next(dir)) {
    unsigned int exp = checkpoint_exponent(name);
    if (exp != 0) finished[count++] = exp;
  }
  os_directory_close(dir);
  for (int i = 0; i < count; i++) {
    const unsigned int exp = finished[i];
    int lo, hi;
    factor_list found;
    range_record record;
    // The result -1, a work file that could not be opened, differs from 0 as well and keeps the
    // files.
    if (!checkpoint_range(exp, &lo, &hi) ||
        load_checkpoint_record(exp, lo, hi, &found, &record) != CHECKPOINT_FACTORS_LOADED ||
        !record.ended || work_file_holds_range(workfile, &record, exp, lo, hi) != 0) {
      continue;
    }
    drop_range_record(exp);
    printf(
        "removed \"M%u.ckp\" and its side file: M%u from 2^%d to 2^%d is recorded and no longer "
        "in the work file\n",
        exp, exp, lo, hi);
  }
}
