/*
 * Skips leading blanks, then copies one word through two literal character tests, so the locale
 * has no effect.
 */
#include "host/run/version_word.h"

#include <stdio.h>

static bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool kept_as_it_is(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '+';
}

void version_word(char *out, int size, const char *version_line) {
  if (size <= 0) return;
  // NULL is taken as an empty line and ends as "unknown".
  const char *s = version_line != NULL ? version_line : "";
  while (is_white_space(*s)) s++;
  if (*s == '\0') {
    snprintf(out, (size_t)size, "unknown");
    return;
  }
  int n = 0;
  // One place stays free for the NUL: with size 4, "1.0%b" stops at n = 3 as "1.0".
  for (; *s != '\0' && !is_white_space(*s) && n + 1 < size; s++) {
    out[n++] = kept_as_it_is(*s) ? *s : '_';
  }
  out[n] = '\0';
}
