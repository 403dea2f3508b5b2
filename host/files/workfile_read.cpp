#include "host/files/workfile_read.h"

#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host/files/regular_file.h"
#include "host/files/workfile_line.h"

// An unsigned decimal number as the work file's reader takes it: white
// space, one optional sign, digits; the magnitude saturates at 2^32 - 1 and
// a minus sign negates modulo 2^32. The canonical-text test that follows
// rejects every such oddity, so this never has to. Returns the position
// after the last digit, or NULL when there is no digit.
static const char *read_work_number(const char *p, uint32_t *value) {
  while (isspace((unsigned char)*p)) p++;
  int negative = 0;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit((unsigned char)*p)) return NULL;
  uint64_t magnitude = 0;
  while (isdigit((unsigned char)*p)) {
    magnitude = magnitude * 10 + (uint64_t)(*p++ - '0');
    if (magnitude > 0xFFFFFFFFu) magnitude = 0x100000000u;  // stays saturated
  }
  if (magnitude > 0xFFFFFFFFu) magnitude = 0xFFFFFFFFu;
  *value = negative ? (uint32_t)(0u - (uint32_t)magnitude) : (uint32_t)magnitude;
  return p;
}

// The identifier of a line whose numbers start at `start`, as the rewriter
// finds the line by it (workfile_line.h).
static void copy_assignment_id(const char *line, int start, char *assignment_id) {
  int length = work_line_id_length(line, start);
  if (length > ASSIGNMENT_ID_MAX) length = ASSIGNMENT_ID_MAX;
  memcpy(assignment_id, line + WORK_ID_START, (size_t)length);
  assignment_id[length] = '\0';
}

// Why a line before the first valid assignment is passed over. A work file
// of a million comment lines must not give a million warnings: the first
// line of each kind is named as it always was, the others only counted.
enum skip_kind {
  SKIP_TOO_LONG,
  SKIP_NOT_FACTOR,
  SKIP_FORMAT,
  SKIP_DATA,
  SKIP_LIMITS,  // an assignment beyond a limit of check_assignment
  SKIP_KINDS
};

static const char *const skip_reasons[SKIP_KINDS] = {"line is too long",
                                                     "doesn't begin with Factor=", "invalid format",
                                                     "invalid data", "assignment not supported"};

static const char *limit_failure(unsigned int exp, int bit_min, int bit_max);
static void print_limit_failure(const char *message, unsigned int exp, int bit_min, int bit_max);

// The lines of each kind passed over so far.
struct skipped_lines {
  long long count[SKIP_KINDS];
};

// The first line of a kind is warned about with its number (an assignment
// beyond a limit with check_assignment's text), the rest counted.
static void skip_line(skipped_lines *skipped, skip_kind kind, int line_number,
                      const char *filename) {
  if (skipped->count[kind]++ > 0) return;
  printf("WARNING: ignoring line %d in \"%s\"! Reason: %s\n", line_number, filename,
         skip_reasons[kind]);
}

// One line for each kind with lines beyond its first.
static void print_skipped_counts(const skipped_lines *skipped, const char *filename) {
  for (int kind = 0; kind < SKIP_KINDS; kind++) {
    long long more = skipped->count[kind] - 1;
    if (more <= 0) continue;
    printf("WARNING: ignoring %lld more line%s in \"%s\"! Reason: %s\n", more, more == 1 ? "" : "s",
           filename, skip_reasons[kind]);
  }
}

int get_next_assignment(const char *filename, unsigned int *exp, int *bit_min, int *bit_max) {
  char assignment_id[ASSIGNMENT_ID_MAX + 1];
  return get_next_assignment_id(filename, exp, bit_min, bit_max, assignment_id);
}

int get_next_assignment_id(const char *filename, unsigned int *exp, int *bit_min, int *bit_max,
                           char assignment_id[ASSIGNMENT_ID_MAX + 1]) {
  // A directory, a FIFO or a device is no work file; a FIFO would block the
  // open forever.
  FILE *file = open_regular(filename, "r");
  if (file == NULL) return ASSIGNMENT_CANT_OPEN;
  work_skip_bom(file);
  char line[WORK_FETCH_BUFFER];
  skipped_lines skipped;
  memset(&skipped, 0, sizeof skipped);
  int line_number = 0;
  int length;
  while ((length = work_fetch(file, line)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    line_number++;
    if (length == WORK_FETCH_CHARS) {
      char rest[WORK_FETCH_BUFFER];
      int n;
      while ((n = work_fetch(file, rest)) > 0 && rest[n - 1] != '\n') {
      }
      skip_line(&skipped, SKIP_TOO_LONG, line_number, filename);
    } else {
      int start = work_line_numbers_start(line, length);
      if (start == WORK_LINE_NOT_FACTOR) {
        skip_line(&skipped, SKIP_NOT_FACTOR, line_number, filename);
      } else if (start == WORK_LINE_BAD_COMMAS) {
        skip_line(&skipped, SKIP_FORMAT, line_number, filename);
      } else {
        uint32_t e = 0, lo = 0, hi = 0;
        const char *p = read_work_number(line + start, &e);
        if (p != NULL && *p == ',')
          p = read_work_number(p + 1, &lo);
        else
          p = NULL;
        if (p != NULL && *p == ',')
          p = read_work_number(p + 1, &hi);
        else
          p = NULL;
        *exp = e;
        *bit_min = (int)lo;
        *bit_max = (int)hi;
        const char *limit = NULL;
        if (p == NULL) {
          skip_line(&skipped, SKIP_FORMAT, line_number, filename);
        } else if (!work_numbers_canonical(line + start, length - start, *exp, *bit_min,
                                           *bit_max)) {
          skip_line(&skipped, SKIP_DATA, line_number, filename);
        } else if ((limit = limit_failure(*exp, *bit_min, *bit_max)) != NULL) {
          if (skipped.count[SKIP_LIMITS]++ == 0)
            print_limit_failure(limit, *exp, *bit_min, *bit_max);
        } else {
          copy_assignment_id(line, start, assignment_id);
          fclose(file);
          print_skipped_counts(&skipped, filename);
          return ASSIGNMENT_FOUND;
        }
      }
    }
  }
  fclose(file);
  print_skipped_counts(&skipped, filename);
  return ASSIGNMENT_NONE_VALID;
}

bool exponent_is_prime(unsigned int n) {
  if (n < 2) return false;
  if (n == 2) return true;
  if (n % 2 == 0) return false;
  for (uint64_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

// ln 2 in single precision, and 63.9 in single precision, both widened to
// double: the k bound compares against exactly these values.
static const double LN2F = (double)0.693147182464599609375f;
static const double K_MAX_LOG2_LIMIT = (double)63.9f;

// The warning of the first limit the assignment is beyond, NULL when it is
// within all of them.
static const char *limit_failure(unsigned int exp, int bit_min, int bit_max) {
  const char *message = NULL;
  if (exp < 1000000) {
    message = "WARNING: exponents < 1000000 are not supported!\n";
  } else if (!exponent_is_prime(exp)) {
    message = "WARNING: exponent is not prime!\n";
  } else if (bit_min < 1) {
    message = "WARNING: bit_min < 1 doesn't make sense!\n";
  } else if (bit_min > 94) {
    message = "WARNING: bit_min > 94 is not supported!\n";
  } else if (bit_min >= bit_max) {
    message = "WARNING: bit_min >= bit_max doesn't make sense!\n";
  } else if (bit_max > 95) {
    message = "WARNING: bit_max > 95 is not supported!\n";
  } else if ((double)(bit_max - 1) - log((double)exp) / LN2F > K_MAX_LOG2_LIMIT) {
    message = "WARNING: k_max > 2^63.9 is not supported!\n";
  }
  return message;
}

static void print_limit_failure(const char *message, unsigned int exp, int bit_min, int bit_max) {
  printf("%s", message);
  printf("         Ignoring TF M%u from 2^%d to 2^%d!\n", exp, bit_min, bit_max);
}

int check_assignment(unsigned int exp, int bit_min, int bit_max) {
  const char *message = limit_failure(exp, bit_min, bit_max);
  if (message == NULL) return 1;
  print_limit_failure(message, exp, bit_min, bit_max);
  return 0;
}
