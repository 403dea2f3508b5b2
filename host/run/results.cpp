#include "host/run/results.h"

#include <stdio.h>

#include "params.h"

static int append_line(const char *line) { return results_append_to(RESULTS_FILE, line); }

void format_factor_line(char *out, int size, unsigned int exp, const char *decimal) {
  snprintf(out, (size_t)size, "M%u has a factor: %s\n", exp, decimal);
}

void format_additional_factors_line(char *out, int size, unsigned int exp, int additional) {
  snprintf(out, (size_t)size, "M%u: %d additional factors not shown\n", exp, additional);
}

void format_range_summary(char *out, int size, int stop_after_factor, unsigned int exp, int bit_min,
                          int bit_max, int factors, const char *kernel_name) {
  if (factors > 0) {
    snprintf(out, (size_t)size, "found %d factor(s) for M%u from 2^%2d to 2^%2d%s [tovrik %s %s]\n",
             factors, exp, bit_min, bit_max, stop_after_factor >= 2 ? " (partially tested)" : "",
             VERSION_STRING, kernel_name);
  } else {
    snprintf(out, (size_t)size, "no factor for M%u from 2^%d to 2^%d [tovrik %s %s]\n", exp,
             bit_min, bit_max, VERSION_STRING, kernel_name);
  }
}

static int record_factor_line(unsigned int exp, const char *decimal) {
  char line[96];
  format_factor_line(line, sizeof line, exp, decimal);
  return append_line(line);
}

static int record_additional_factors(unsigned int exp, int additional) {
  char line[96];
  format_additional_factors_line(line, sizeof line, exp, additional);
  return append_line(line);
}

static int record_range(const range_result *r) {
  char line[256];
  format_range_summary(line, sizeof line, r->partial ? 2 : 0, r->exp, r->bit_min, r->bit_max,
                       r->factors, r->kernel_name);
  return append_line(line);
}

const record_writer results_txt_writer = {RESULTS_FILE, record_factor_line,
                                          record_additional_factors, record_range};
