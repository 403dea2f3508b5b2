/*
 * Keeps decimal strings sorted by numeric value in a fixed array, through a linear scan and an
 * insertion. Comparing by length first is numeric order only because the validity check keeps
 * leading zeros out.
 */
#include "host/common/factor_list.h"

#include <string.h>

void factor_list_clear(factor_list *list) {
  list->count = 0;
  list->unsaved = 0;
  list->save_failure_shown = 0;
}

int factor_decimal_valid(const char *text) {
  int n = 0;
  while (text[n] >= '0' && text[n] <= '9') n++;
  return text[n] == '\0' && n >= 1 && n <= FACTOR_DIGITS_MAX && text[0] != '0';
}

// Decimal texts without leading zeros: the shorter one is the smaller, and
// of two of the same length the one that sorts first.
static int compare_decimal(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return la < lb ? -1 : 1;
  return strcmp(a, b);
}

int factor_list_add(factor_list *list, const char *decimal) {
  // This also bounds the text to 29 digits, so the strcpy below fits its 30-byte row.
  if (!factor_decimal_valid(decimal)) return -1;
  int at = 0;
  while (at < list->count && compare_decimal(list->decimal[at], decimal) < 0) at++;
  if (at < list->count && compare_decimal(list->decimal[at], decimal) == 0) return 0;
  if (at == FACTOR_LIST_MAX) return 0;
  // In a full list the largest entry gives way: with 100 entries and at = 40, last is 99, so rows
  // 40 to 98 move up one and row 99 is overwritten.
  int last = list->count < FACTOR_LIST_MAX ? list->count : FACTOR_LIST_MAX - 1;
  memmove(list->decimal[at + 1], list->decimal[at], (size_t)(last - at) * sizeof list->decimal[0]);
  strcpy(list->decimal[at], decimal);
  if (list->count < FACTOR_LIST_MAX) list->count++;
  list->unsaved = 1;
  return 1;
}

int factor_list_has(const factor_list *list, const char *decimal) {
  for (int i = 0; i < list->count; i++) {
    if (compare_decimal(list->decimal[i], decimal) == 0) return 1;
  }
  return 0;
}
