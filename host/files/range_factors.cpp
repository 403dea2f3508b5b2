#include "host/files/range_factors.h"

#include <stdio.h>

#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/results_file.h"

void resume_range_factors(factor_list *found, range_record *record, int json_results,
                          unsigned int exp, int bit_min, int bit_max, int stored) {
  int result = load_checkpoint_record(exp, bit_min, bit_max, found, record);
  if (result == CHECKPOINT_FACTORS_LOADED) range_record_settle(record, found);
  if (stored == 0 || json_results != 1) return;
  char name[40];
  checkpoint_factors_name(exp, name, sizeof name);
  if (result == CHECKPOINT_FACTORS_LOADED) {
    // A side file is written before every checkpoint that counts a new
    // factor, so one that lists fewer than its checkpoint counts is an older
    // one (restored, or copied from elsewhere): what it lacks is lost to the
    // JSON line as a missing file's factors are. A full list is short of the
    // largest by its design.
    if (found->count >= stored || found->count >= FACTOR_LIST_MAX) return;
    printf(
        "WARNING: \"%s\" lists %d of the %d factor(s) found before the restart: the other %d "
        "are in \"%s\" but not listed in \"%s\"\n",
        name, found->count, stored, stored - found->count, RESULTS_FILE, RESULTS_JSON_FILE);
    return;
  }
  printf(
      "WARNING: \"%s\" is %s: the %d factor(s) found before the restart are in \"%s\" but not "
      "listed in \"%s\"\n",
      name, result == CHECKPOINT_FACTORS_MISSING ? "missing" : "damaged", stored, RESULTS_FILE,
      RESULTS_JSON_FILE);
}

void resume_range_record(factor_list *found, range_record *record, unsigned int exp, int bit_min,
                         int bit_max) {
  if (load_checkpoint_record(exp, bit_min, bit_max, found, record) != CHECKPOINT_FACTORS_LOADED ||
      record->ended) {
    factor_list_clear(found);
    range_record_clear(record);
    return;
  }
  range_record_settle(record, found);
}

int note_range_record(factor_list *found, const range_record *record, unsigned int exp, int bit_min,
                      int bit_max) {
  if (save_checkpoint_record(exp, bit_min, bit_max, found, record) != 0) return 1;
  found->unsaved = 0;
  return 0;
}

int keep_range_factors(factor_list *found, const range_record *record, unsigned int exp,
                       int bit_min, int bit_max) {
  if (!found->unsaved) return 1;
  if (save_checkpoint_record(exp, bit_min, bit_max, found, record) != 0) {
    if (found->save_failure_shown) return 0;
    found->save_failure_shown = 1;
    char name[40];
    checkpoint_factors_name(exp, name, sizeof name);
    printf(
        "WARNING: can't write \"%s\": the checkpoint is not updated, so that it never counts a "
        "factor that file lacks\n",
        name);
    return 0;
  }
  found->unsaved = 0;
  found->save_failure_shown = 0;
  return 1;
}

void drop_range_record(unsigned int exp) {
  remove_checkpoint(exp);
  remove_checkpoint_factors(exp);
}
