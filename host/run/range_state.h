// The state of one range, made afresh by each tf call: what its classes
// have done so far, the factors it found, and the first result it could not
// record.
#ifndef TOVRIK_RANGE_STATE_H
#define TOVRIK_RANGE_STATE_H

#include "host/common/factor_list.h"
#include "host/files/range_record.h"
#include "params.h"

struct range_state {
  // The classes of the range done so far (those before a restart included),
  // at most TESTED_CLASS_COUNT.
  int classes_done;
  // The residue class whose factors are being reported (-1 for rows that
  // come from no class), and how many of them the host could not prove
  // (each ends the run).
  int factor_class;
  int false_factors;
  // The first result a record writer could not keep: the system's error
  // number (0: every result kept) and the file.
  int record_error;
  const char *record_error_file;
  // The range's factors by their decimal text, for results.json.txt; with
  // a kept record, those whose line is in results.txt.
  factor_list found;
  // Whether the range keeps the record of what it wrote where in its
  // side file (a normal run with checkpoints), of which range, and the
  // record itself.
  bool record_kept;
  unsigned int exp;
  int bit_min, bit_max;
  range_record record;
  // The first factors of the last class in its result words: the count,
  // then three words each; the self-test's verdict reads them.
  unsigned int first_factors[RES_ROW_WORDS];
};

void range_state_init(range_state *range);

#endif
