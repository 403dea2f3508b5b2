// The factors of the current range by their decimal text, in ascending
// order and each once: what results.json.txt lists for the range. A range
// resumed from its checkpoint gets back the ones found before the restart
// from the checkpoint's side file, and a class run again after a crash finds
// some of them a second time, so adding one that is there already is a
// no-op.
#ifndef TOVRIK_FACTOR_LIST_H
#define TOVRIK_FACTOR_LIST_H

// A range rarely has more than a few factors; beyond this many, the largest
// are left out of the list (results.txt still has every one of them).
#define FACTOR_LIST_MAX 100
// Digits of a factor: below 2^96, at most 29.
#define FACTOR_DIGITS_MAX 29

struct factor_list {
  int count;
  // Set when a factor was added since the list was last written to the
  // side file (or read from it).
  int unsaved;
  // Set once a failed write of the side file was reported, so that the
  // retries after every class do not say it again.
  int save_failure_shown;
  char decimal[FACTOR_LIST_MAX][FACTOR_DIGITS_MAX + 1];
};

void factor_list_clear(factor_list *list);

// Whether text is a factor's decimal text as the factor report writes it:
// 1 to FACTOR_DIGITS_MAX digits, the first of them not 0.
int factor_decimal_valid(const char *text);

// Puts the factor in its place. Returns 1 when it was added, 0 when it was
// there already or the list is full and it is larger than all of them, -1
// when the text is no factor's decimal text.
int factor_list_add(factor_list *list, const char *decimal);

// Whether the factor is in the list.
int factor_list_has(const factor_list *list, const char *decimal);

#endif
