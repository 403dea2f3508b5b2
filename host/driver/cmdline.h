// The command line: options only, examined left to right. A word that is
// no option (or one -tf parameter too many), a second -tf and -st together
// with -tf are errors, never ignored.
#ifndef TOVRIK_CMDLINE_H
#define TOVRIK_CMDLINE_H

#include "host/run/run_policy.h"

struct cmdline_options {
  int device;         // -d, default 0
  int workfile_mode;  // 0 once a valid -tf assignment was given
  run_mode mode;      // RUN_SELFTEST_FULL with -st, else RUN_NORMAL
  unsigned int exp;   // the -tf assignment
  int bit_min;
  int bit_max;
};

// What the command line asks for. Errors have been printed when
// CMDLINE_ERROR is returned.
#define CMDLINE_RUN 0
#define CMDLINE_HELP 1
#define CMDLINE_TIMERTEST 2
#define CMDLINE_SLEEPTEST 3
#define CMDLINE_ERROR 4
#define CMDLINE_VERSION 5

int parse_command_line(int argc, char **argv, cmdline_options *options);
void print_usage(const char *program_name);

// Decimal conversions of option values: 1 when the whole text is one number
// within the type's range (leading white space and a sign allowed; an empty
// text is 0), else 0.
int parse_option_int(const char *text, int *value);
int parse_option_uint(const char *text, unsigned int *value);

#endif
