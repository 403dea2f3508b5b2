#include "host/driver/cmdline.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/files/workfile_read.h"
#include "params.h"

int parse_option_int(const char *text, int *value) {
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
  *value = (int)v;
  return 1;
}

// A minus sign is refused for the exponent: wrapping "-5" to 4294967291 would
// factor a number the user never asked for.
int parse_option_uint(const char *text, unsigned int *value) {
  char *end;
  errno = 0;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  if (*p == '-') {
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v != 0) return 0;
    *value = 0;
    return 1;
  }
  unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > UINT32_MAX) return 0;
  *value = (unsigned int)v;
  return 1;
}

// Whether a word is meant as an option: a minus sign and no number after
// it. Any other word right after the three numbers of -tf is one number too
// many for it.
static int looks_like_option(const char *word) {
  return word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// A word the scan does not know. Ignoring it would run something the user
// did not ask for: a mistyped option, a fourth number meant for -tf.
static void print_unknown_word(const char *word, int after_tf) {
  if (after_tf && !looks_like_option(word))
    printf("ERROR: unexpected \"%s\" after the three parameters of option \"-tf\"\n", word);
  else
    printf("ERROR: unknown option \"%s\"\n", word);
}

int parse_command_line(int argc, char **argv, cmdline_options *options) {
  options->device = 0;
  options->workfile_mode = 1;
  options->mode = RUN_NORMAL;
  options->exp = 0;
  options->bit_min = 0;
  options->bit_max = 0;
  int tf_given = 0, selftest_given = 0;
  int tf_last = 0;  // where the parameters of -tf ended
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    int after_tf = tf_given && i == tf_last + 1;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) return CMDLINE_HELP;
    if (strcmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) return CMDLINE_VERSION;
    if (strcmp(arg, "-d") == 0) {
      if (i + 1 >= argc) {
        printf("ERROR: no device number specified for option \"-d\"\n");
        return CMDLINE_ERROR;
      }
      if (!parse_option_int(argv[++i], &options->device)) {
        printf("ERROR: can't parse <device number> for option \"-d\"\n");
        return CMDLINE_ERROR;
      }
    } else if (strcmp(arg, "-tf") == 0) {
      // A run has one assignment: a second -tf would silently replace the
      // first, and the full self-test runs none of them.
      if (tf_given) {
        printf("ERROR: option \"-tf\" given twice\n");
        return CMDLINE_ERROR;
      }
      if (selftest_given) {
        printf("ERROR: options \"-st\" and \"-tf\" cannot be combined\n");
        return CMDLINE_ERROR;
      }
      if (i + 3 >= argc) {
        printf("ERROR: missing parameters for option \"-tf\"\n");
        return CMDLINE_ERROR;
      }
      unsigned int exp;
      int bit_min, bit_max;
      if (!parse_option_uint(argv[i + 1], &exp)) {
        printf("ERROR: can't parse parameter <exp> for option \"-tf\"\n");
        return CMDLINE_ERROR;
      }
      if (!parse_option_int(argv[i + 2], &bit_min)) {
        printf("ERROR: can't parse parameter <min> for option \"-tf\"\n");
        return CMDLINE_ERROR;
      }
      if (!parse_option_int(argv[i + 3], &bit_max)) {
        printf("ERROR: can't parse parameter <max> for option \"-tf\"\n");
        return CMDLINE_ERROR;
      }
      i += 3;
      if (!check_assignment(exp, bit_min, bit_max)) return CMDLINE_ERROR;
      options->exp = exp;
      options->bit_min = bit_min;
      options->bit_max = bit_max;
      options->workfile_mode = 0;
      tf_given = 1;
      tf_last = i;
    } else if (strcmp(arg, "-st") == 0) {
      if (tf_given) {
        printf("ERROR: options \"-st\" and \"-tf\" cannot be combined\n");
        return CMDLINE_ERROR;
      }
      options->mode = RUN_SELFTEST_FULL;
      selftest_given = 1;
    } else if (strcmp(arg, "--timertest") == 0) {
      return CMDLINE_TIMERTEST;
    } else if (strcmp(arg, "--sleeptest") == 0) {
      return CMDLINE_SLEEPTEST;
    } else {
      print_unknown_word(arg, after_tf);
      return CMDLINE_ERROR;
    }
  }
  return CMDLINE_RUN;
}

void print_usage(const char *program_name) {
  printf("tovrik v%s trial factoring of Mersenne numbers on NVIDIA GPUs\n", VERSION_STRING);
  printf("Copyright (C) the tovrik developers.\n");
  printf("This program comes with ABSOLUTELY NO WARRANTY.\n");
  printf("It is free software: you may use, copy and share it.\n\n\n");
  printf("Usage: %s [options]\n", program_name);
  printf("  -h                     display this help and exit\n");
  printf("  --help                 display this help and exit\n");
  printf("  -v, --version          display the version line and exit\n");
  printf("  -d <device number>     specify the device number used by this program\n");
  printf("  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n");
  printf("                         instead of parsing the worktodo file\n");
  printf("  -st                    run builtin selftest and exit\n");
  printf("\n");
  printf("options for debuging purposes\n");
  printf("  --timertest            run test of timer functions and exit\n");
  printf("  --sleeptest            run test of sleep functions and exit\n");
}
