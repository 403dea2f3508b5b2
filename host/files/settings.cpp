// Each key is looked up in a fresh pass over the file: the first line piece
// "Key=value" whose value parses wins. Lines are read in pieces of at most
// 99 characters, and every piece counts as a line of its own, so an over-
// long comment can never swallow the key line after it.
#include "host/files/settings.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#define SETTINGS_PIECE_BUFFER 100

// A signed decimal integer after optional white space; trailing text is
// ignored. Values beyond the int range saturate, so that the range check
// that follows clamps them like any other out-of-range value.
static int parse_setting_int(const char *text, int *value) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text) return 0;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = (int)v;
  return 1;
}

// Scans the file for the first piece "key=" with a value that `parse`
// accepts; closes the file.
static int settings_lookup(const char *key, FILE *file, int (*parse)(const char *, void *),
                           void *value) {
  if (file == NULL) return 1;
  char piece[SETTINGS_PIECE_BUFFER];
  size_t key_length = strlen(key);
  int found = 1;
  while (found != 0 && fgets(piece, sizeof piece, file) != NULL) {
    if (strncmp(piece, key, key_length) == 0 && piece[key_length] == '=' &&
        parse(piece + key_length + 1, value)) {
      found = 0;
    }
  }
  fclose(file);
  return found;
}

static int parse_int_value(const char *text, void *value) {
  return parse_setting_int(text, (int *)value);
}

static int parse_word_value(const char *text, void *value) {
  char word[WORKFILE_NAME_MAX + 1];
  if (sscanf(text, "%50s", word) != 1) return 0;
  memcpy(value, word, strlen(word) + 1);
  return 1;
}

int settings_read_int(const char *key, int *value, FILE *file) {
  return settings_lookup(key, file, parse_int_value, value);
}

int settings_read_string(char *value, FILE *file) {
  return settings_lookup("WorkFile", file, parse_word_value, value);
}

// An integer key with a range [lo, hi]: out-of-range values are clamped to
// the nearer bound, with the "using max/min value" warnings.
static int read_clamped(const char *filename, const char *key, int fallback, int lo, int hi) {
  int value;
  if (settings_read_int(key, &value, fopen(filename, "r")) != 0) {
    printf("WARNING: Cannot read %s from %s, using default value (%d)\n", key, SETTINGS_FILE,
           fallback);
    return fallback;
  }
  if (value > hi) {
    printf("WARNING: Read %s=%d from %s, using max value (%d)\n", key, value, SETTINGS_FILE, hi);
    return hi;
  }
  if (value < lo) {
    printf("WARNING: Read %s=%d from %s, using min value (%d)\n", key, value, SETTINGS_FILE, lo);
    return lo;
  }
  return value;
}

// A key with a small set of values 0 .. hi: anything else takes the
// default, with the key's own texts.
static int read_choice(const char *filename, const char *key, int fallback, int hi,
                       const char *not_found, const char *out_of_range) {
  int value;
  if (settings_read_int(key, &value, fopen(filename, "r")) != 0) {
    printf("%s", not_found);
    return fallback;
  }
  if (value < 0 || value > hi) {
    printf("%s", out_of_range);
    return fallback;
  }
  return value;
}

void read_settings_from(mystuff_t *mystuff, const char *filename) {
  printf("\nRuntime options\n");

  mystuff->sieve_primes =
      read_clamped(filename, "SievePrimes", 25000, SIEVE_PRIMES_MIN, PRIME_TABLE_SIZE);
  printf("  SievePrimes               %d\n", mystuff->sieve_primes);

  mystuff->sieve_primes_adjust =
      read_choice(filename, "SievePrimesAdjust", 0, 1,
                  "WARNING: Cannot read SievePrimesAdjust from tovrik.ini, using default value (0)\n",
                  "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n");
  printf("  SievePrimesAdjust         %d\n", mystuff->sieve_primes_adjust);

  mystuff->num_streams = read_clamped(filename, "NumStreams", 3, 1, MAX_GPU_STREAMS);
  printf("  NumStreams                %d\n", mystuff->num_streams);

  mystuff->cpu_streams = read_clamped(filename, "CPUStreams", 3, 1, MAX_CPU_STREAMS);
  printf("  CPUStreams                %d\n", mystuff->cpu_streams);

  int grid_size = read_clamped(filename, "GridSize", 3, 0, 3);
  printf("  GridSize                  %d\n", grid_size);
  mystuff->threads_per_grid_max = 131072 << grid_size;

  if (settings_read_string(mystuff->workfile, fopen(filename, "r")) != 0) {
    printf("WARNING: can't read WorkFile from tovrik.ini, using default (worktodo.ini)\n");
    strcpy(mystuff->workfile, "worktodo.ini");
  }
  printf("  WorkFile                  %s\n", mystuff->workfile);

  mystuff->checkpoints =
      read_choice(filename, "Checkpoints", 1, 1,
                  "WARNING: Cannot read Checkpoints from tovrik.ini, enabled by default\n",
                  "WARNING: Checkpoints must be 0 or 1, enabled by default\n");
  printf("  Checkpoints               %s\n", mystuff->checkpoints ? "enabled" : "disabled");

  mystuff->stages = read_choice(filename, "Stages", 1, 1,
                                "WARNING: Cannot read Stages from tovrik.ini, enabled by default\n",
                                "WARNING: Stages must be 0 or 1, enabled by default\n");
  printf("  Stages                    %s\n", mystuff->stages ? "enabled" : "disabled");

  mystuff->stop_after_factor =
      read_choice(filename, "StopAfterFactor", 1, 2,
                  "WARNING: Cannot read StopAfterFactor from tovrik.ini, set to 1 by default\n",
                  "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n");
  static const char *const stop_names[] = {"disabled", "bitlevel", "class"};
  printf("  StopAfterFactor           %s\n", stop_names[mystuff->stop_after_factor]);

  mystuff->printmode =
      read_choice(filename, "PrintMode", 0, 1,
                  "WARNING: Cannot read PrintMode from tovrik.ini, set to 0 by default\n",
                  "WARNING: PrintMode must be 0 or 1, set to 0 by default\n");
  printf("  PrintMode                 %s\n", mystuff->printmode ? "compact" : "full");

  mystuff->allowsleep =
      read_choice(filename, "AllowSleep", 0, 1,
                  "WARNING: Cannot read AllowSleep from tovrik.ini, set to 0 by default\n",
                  "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n");
  printf("  AllowSleep                %s\n", mystuff->allowsleep ? "yes" : "no");
}

void read_settings(mystuff_t *mystuff) { read_settings_from(mystuff, SETTINGS_FILE); }
