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
  int line_number = 0;
  int length;
  while ((length = work_fetch(file, line)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    line_number++;
    const char *reason = NULL;
    if (length == WORK_FETCH_CHARS) {
      char rest[WORK_FETCH_BUFFER];
      int n;
      while ((n = work_fetch(file, rest)) > 0 && rest[n - 1] != '\n') {
      }
      reason = "line is too long\n";
    } else {
      int start = work_line_numbers_start(line, length);
      if (start == WORK_LINE_NOT_FACTOR) {
        reason = "doesn't begin with Factor=\n";
      } else if (start == WORK_LINE_BAD_COMMAS) {
        reason = "invalid format\n";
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
        if (p == NULL) {
          reason = "invalid format\n";
        } else if (!work_numbers_canonical(line + start, length - start, *exp, *bit_min,
                                           *bit_max)) {
          reason = "invalid data\n";
        } else if (check_assignment(*exp, *bit_min, *bit_max)) {
          copy_assignment_id(line, start, assignment_id);
          fclose(file);
          return ASSIGNMENT_FOUND;
        }
      }
    }
    if (reason != NULL) {
      printf("WARNING: ignoring line %d in \"%s\"! Reason: %s", line_number, filename, reason);
    }
  }
  fclose(file);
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

int check_assignment(unsigned int exp, int bit_min, int bit_max) {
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
  if (message == NULL) return 1;
  printf("%s", message);
  printf("         Ignoring TF M%u from 2^%d to 2^%d!\n", exp, bit_min, bit_max);
  return 0;
}
