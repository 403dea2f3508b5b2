/*
 * Words the result lines that the console and results.txt share, so both show the same text. Each
 * format function fills the caller's buffer, cut to its size; the static wrappers add the length
 * that report.cpp expects from a record writer. results_txt_writer ties the wrappers to the file
 * name.
 */
#include "host/run/results.h"

#include <stdio.h>
#include <string.h>

#include "params.h"

void format_factor_line(char *out, int size, unsigned int exp, const char *decimal) {
  snprintf(out, (size_t)size, "M%u has a factor: %s\n", exp, decimal);
}

void format_additional_factors_line(char *out, int size, unsigned int exp, int additional) {
  snprintf(out, (size_t)size, "M%u: %d additional factors not shown\n", exp, additional);
}

void format_range_summary(char *out, int size, int stop_after_factor, unsigned int exp, int bit_min,
                          int bit_max, int factors, const char *kernel_name) {
  // Only values of 2 and up mark the range as partial, and only when it has factors. One-digit bit
  // levels are padded in this form alone: 9 gives "2^ 9" here and "2^9" below.
  if (factors > 0) {
    snprintf(out, (size_t)size, "found %d factor(s) for M%u from 2^%2d to 2^%2d%s [tovrik %s %s]\n",
             factors, exp, bit_min, bit_max, stop_after_factor >= 2 ? " (partially tested)" : "",
             VERSION_STRING, kernel_name);
  } else {
    snprintf(out, (size_t)size, "no factor for M%u from 2^%d to 2^%d [tovrik %s %s]\n", exp,
             bit_min, bit_max, VERSION_STRING, kernel_name);
  }
}

static int factor_text(char *out, int size, unsigned int exp, const char *decimal) {
  format_factor_line(out, size, exp, decimal);
  return (int)strlen(out);
}

static int additional_text(char *out, int size, unsigned int exp, int additional) {
  format_additional_factors_line(out, size, exp, additional);
  return (int)strlen(out);
}

static int range_text(char *out, int size, const range_result *r) {
  format_range_summary(out, size, r->partial ? 2 : 0, r->exp, r->bit_min, r->bit_max, r->factors,
                       r->kernel_name);
  return (int)strlen(out);
}

const record_writer results_txt_writer = {RESULTS_FILE, factor_text, additional_text, range_text};
