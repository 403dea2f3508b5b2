// Each key is looked up in a fresh pass over the file: the first line piece
// "Key=value" whose value parses wins. Lines are read in pieces of at most
// 99 characters, and every piece counts as a line of its own, so an over-
// long comment can never swallow the key line after it; only the line of
// the key looked up is read to its end, since what follows the value there
// decides whether it is one.
//
// A value parses only whole: after the number or the word nothing but
// white space, or white space and a comment ("#" to the line's end). A
// value taken in part would be a setting nobody wrote: "3abc" is no 3, and
// "my work.txt" no "my".
//
// The keys themselves are rows of setting_table below, read in the order of
// the rows: that order is the order of the "Runtime options" report.
#include "host/files/settings.h"

#include "host/files/regular_file.h"
#include "params.h"
#include "platform/os_compiler.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#define SETTINGS_PIECE_BUFFER 100
// The key's line as far as it is kept for its value.
#define SETTINGS_LINE_BUFFER 1024

static int is_blank(char c) { return isspace((unsigned char)c) != 0; }

// What may follow a value: white space to the line's end, or white space
// and a comment.
static int blank_or_comment(const char *rest) {
  const char *p = rest;
  while (is_blank(*p)) p++;
  return *p == '\0' || (*p == '#' && p > rest);
}

// A signed decimal integer after optional white space, then nothing but
// white space or a comment. Values beyond the int range saturate, so that
// the range check that follows clamps them like any other out-of-range
// value.
static int parse_setting_int(const char *text, int *value) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || !blank_or_comment(end)) return 0;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = (int)v;
  return 1;
}

// The rest of a line whose first piece did not end it, appended to `line`
// (SETTINGS_LINE_BUFFER bytes). What does not fit is dropped; when that
// holds more than white space, the kept text ends in a character that is
// none, so that only a comment begun in time makes the value whole.
static void read_line_rest(char *line, FILE *file) {
  size_t used = strlen(line);
  int dropped_text = 0;
  char piece[SETTINGS_PIECE_BUFFER];
  while (fgets(piece, sizeof piece, file) != NULL) {
    size_t n = strlen(piece);
    size_t room = SETTINGS_LINE_BUFFER - 1 - used;
    size_t keep = n < room ? n : room;
    memcpy(line + used, piece, keep);
    used += keep;
    line[used] = '\0';
    for (size_t i = keep; i < n; i++) dropped_text |= !is_blank(piece[i]);
    // A line feed ends the line; a shorter piece without one ends the file
    // or holds a NUL byte, after which nothing of the line is seen.
    if (n < sizeof piece - 1 || piece[n - 1] == '\n') break;
  }
  if (dropped_text) line[used - 1] = '~';
}

// Scans the file for the first piece "key=" with a value that `parse`
// accepts; closes the file.
static int settings_lookup(const char *key, FILE *file, int (*parse)(const char *, void *),
                           void *value) {
  if (file == NULL) return 1;
  char piece[SETTINGS_LINE_BUFFER];
  size_t key_length = strlen(key);
  int found = 1, first = 1;
  while (found != 0 && fgets(piece, SETTINGS_PIECE_BUFFER, file) != NULL) {
    // Some editors begin a UTF-8 file with a byte-order mark; it is not
    // part of the first line's key.
    const char *line = piece;
    if (first && memcmp(piece, "\xEF\xBB\xBF", 3) == 0) line += 3;
    first = 0;
    if (strncmp(line, key, key_length) != 0 || line[key_length] != '=') continue;
    size_t n = strlen(piece);
    if (n == SETTINGS_PIECE_BUFFER - 1 && piece[n - 1] != '\n') read_line_rest(piece, file);
    if (parse(line + key_length + 1, value)) found = 0;
  }
  fclose(file);
  return found;
}

static int parse_int_value(const char *text, void *value) {
  return parse_setting_int(text, (int *)value);
}

// How a value that must be one word reads.
enum word_outcome {
  WORD_OK,
  WORD_EMPTY,     // nothing, or only a comment
  WORD_TOO_LONG,  // more than WORKFILE_NAME_MAX characters
  WORD_NOT_ONE    // more text after the word
};

// The value's one word into `word` (WORKFILE_NAME_MAX + 1 bytes), stored
// only when it is WORD_OK.
static word_outcome read_one_word(const char *text, char *word) {
  const char *p = text;
  while (is_blank(*p)) p++;
  if (*p == '\0' || (*p == '#' && p > text)) return WORD_EMPTY;
  size_t n = 0;
  while (p[n] != '\0' && !is_blank(p[n])) n++;
  if (n > WORKFILE_NAME_MAX) return WORD_TOO_LONG;
  if (!blank_or_comment(p + n)) return WORD_NOT_ONE;
  memcpy(word, p, n);
  word[n] = '\0';
  return WORD_OK;
}

// A WorkFile lookup: the word of the first line that has one, and why the
// first line that has none with some text fails.
struct word_lookup {
  char *word;
  word_outcome first_bad;
};

static int parse_word_value(const char *text, void *value) {
  word_lookup *lookup = (word_lookup *)value;
  word_outcome outcome = read_one_word(text, lookup->word);
  if (outcome != WORD_EMPTY && lookup->first_bad == WORD_OK) lookup->first_bad = outcome;
  return outcome == WORD_OK;
}

int settings_read_int(const char *key, int *value, FILE *file) {
  return settings_lookup(key, file, parse_int_value, value);
}

int settings_read_string(char *value, FILE *file) {
  word_lookup lookup = {value, WORD_OK};
  return settings_lookup("WorkFile", file, parse_word_value, &lookup);
}

// How a key's value is checked, and what a bad or missing one becomes.
enum setting_kind {
  SETTING_CLAMPED,  // an integer in [lo, hi]; beyond it, the nearer bound
  SETTING_CHOICE,   // one of lo .. hi; anything else, the default
  SETTING_WORD,     // one word, at most WORKFILE_NAME_MAX characters
  // Keys that settings files of earlier releases lack, so that a missing
  // line is no mistake and draws no warning:
  SETTING_QUIET_CHOICE,   // a choice; only a line with a bad value warns
  SETTING_QUIET_CLAMPED,  // clamped; only a line with a bad value warns
  SETTING_TEXT            // one word, "" when missing, too long or more than one
};

typedef char setting_word_t[WORKFILE_NAME_MAX + 1];

// One key of the settings file. A number goes to `number`, through
// `stored_as` where the settings keep something derived from it, a word to
// `word`; the report always shows the value read, by name when the key has
// `names`. A choice's two warnings are "Cannot read <key> from tovrik.ini,
// <by_default>" and "<key> must be <allowed>, <by_default>"; clamped keys
// and the word share fixed texts.
struct setting_t {
  const char *key;
  int kind;
  int fallback;
  int lo, hi;
  int settings::*number;
  int (*stored_as)(int value);  // NULL: the value itself
  setting_word_t settings::*word;
  const char *fallback_word;
  const char *const *names;  // hi + 1 names; NULL: the report shows the number
  const char *allowed;
  const char *by_default;
};

// GridSize g allows 2^(17 + g) candidates per launch.
static int grid_threads(int grid_size) { return 131072 << grid_size; }

static const char *const disabled_enabled[] = {"disabled", "enabled"};
#ifdef TOVRIK_CPU_BUILD
// 1 takes the fastest family of native kernels this CPU runs; 2 and up ask
// for one family (gpu/kernel_table.h), which the device report checks
// against the CPU.
static const char *const cpu_kernel_names[] = {"disabled", "enabled", "x86-64", "AVX2",
                                               "AVX-512 IFMA"};
#endif
static const char *const stop_names[] = {"disabled", "bitlevel", "class"};
static const char *const print_names[] = {"full", "compact"};
static const char *const no_yes[] = {"no", "yes"};

static const setting_t setting_table[] = {
    // key, kind, default, lo, hi, stored in, stored as, word stored in,
    //   word default, names, allowed, by default
    {"SievePrimes", SETTING_CLAMPED, 25000, SIEVE_PRIMES_MIN, PRIME_TABLE_SIZE,
     &settings::sieve_primes, NULL, NULL, NULL, NULL, NULL, NULL},
    {"SievePrimesAdjust", SETTING_CHOICE, 0, 0, 1, &settings::sieve_primes_adjust, NULL, NULL, NULL,
     NULL, "0 or 1", "using default value (0)"},
    {"NumStreams", SETTING_CLAMPED, 3, 1, MAX_GPU_STREAMS, &settings::num_streams, NULL, NULL, NULL,
     NULL, NULL, NULL},
    {"CPUStreams", SETTING_CLAMPED, 3, 1, MAX_CPU_STREAMS, &settings::cpu_streams, NULL, NULL, NULL,
     NULL, NULL, NULL},
    {"GridSize", SETTING_CLAMPED, 3, 0, 3, &settings::threads_per_grid_max, grid_threads, NULL,
     NULL, NULL, NULL, NULL},
    {"WorkFile", SETTING_WORD, 0, 0, 0, NULL, NULL, &settings::workfile, "worktodo.ini", NULL, NULL,
     NULL},
    {"Checkpoints", SETTING_CHOICE, 1, 0, 1, &settings::checkpoints, NULL, NULL, NULL,
     disabled_enabled, "0 or 1", "enabled by default"},
    {"Stages", SETTING_CHOICE, 1, 0, 1, &settings::stages, NULL, NULL, NULL, disabled_enabled,
     "0 or 1", "enabled by default"},
    {"StopAfterFactor", SETTING_CHOICE, 1, 0, 2, &settings::stop_after_factor, NULL, NULL, NULL,
     stop_names, "0, 1 or 2", "set to 1 by default"},
    {"PrintMode", SETTING_CHOICE, 0, 0, 1, &settings::print_mode, NULL, NULL, NULL, print_names,
     "0 or 1", "set to 0 by default"},
    {"AllowSleep", SETTING_CHOICE, 0, 0, 1, &settings::allow_sleep, NULL, NULL, NULL, no_yes,
     "0 or 1", "set to 0 by default"},
    {"JSONResults", SETTING_QUIET_CHOICE, 1, 0, 1, &settings::json_results, NULL, NULL, NULL,
     disabled_enabled, "0 or 1", "enabled by default"},
    {"V5UserID", SETTING_TEXT, 0, 0, 0, NULL, NULL, &settings::v5_user_id, "", NULL, NULL, NULL},
    {"ComputerID", SETTING_TEXT, 0, 0, 0, NULL, NULL, &settings::computer_id, "", NULL, NULL, NULL},
    // The device sieve: on by default where it is the faster one. Settings
    // files before it lack both lines.
    {"SieveOnDevice", SETTING_QUIET_CHOICE, SIEVE_ON_DEVICE_DEFAULT, 0, 1,
     &settings::sieve_on_device, NULL, NULL, NULL, disabled_enabled, "0 or 1",
     SIEVE_ON_DEVICE_DEFAULT ? "enabled by default" : "disabled by default"},
    {"DeviceSievePrimes", SETTING_QUIET_CLAMPED, DEVICE_SIEVE_PRIMES_DEFAULT, SIEVE_PRIMES_MIN,
     PRIME_TABLE_SIZE, &settings::device_sieve_primes, NULL, NULL, NULL, NULL, NULL, NULL},
#ifdef TOVRIK_CPU_BUILD
    // The CPU build's kernels: 1 the native ones of the fastest family, 2 to
    // 4 those of one family, 0 the GPU kernels on the runtime's stand-in.
    // Settings files before it lack the line.
    {"CPUKernels", SETTING_QUIET_CHOICE, 1, 0, 4, &settings::cpu_kernels, NULL, NULL, NULL,
     cpu_kernel_names, "0 to 4", "enabled by default"},
#endif
};

// The settings file of the current read, or NULL for every key when it is
// missing or not a regular file (said once, before the report).
static int settings_present;
static FILE *settings_open(const char *filename) {
  return settings_present ? open_regular(filename, "r") : NULL;
}

// Whether the file has a line for the key at all, in any letter case: a
// key's line that cannot be read is a mistake to point out, also when a
// missing line would not be.
static int key_present(const setting_t *s, const char *filename) {
  FILE *file = settings_open(filename);
  if (file == NULL) return 0;
  char piece[SETTINGS_PIECE_BUFFER];
  size_t key_length = strlen(s->key);
  int present = 0, first = 1;
  while (!present && fgets(piece, sizeof piece, file) != NULL) {
    const char *line = piece;
    if (first && memcmp(piece, "\xEF\xBB\xBF", 3) == 0) line += 3;
    first = 0;
    present = os_strncasecmp(line, s->key, key_length) == 0 && line[key_length] == '=';
  }
  fclose(file);
  return present;
}

// A key of a later release that the file lacks altogether: its default,
// without a warning.
static bool missing_quietly(const setting_t *s, const char *filename) {
  bool quiet = s->kind == SETTING_QUIET_CHOICE || s->kind == SETTING_QUIET_CLAMPED;
  return quiet && !key_present(s, filename);
}

// Out-of-range values are clamped to the nearer bound, with the "using
// max/min value" warnings.
static int read_clamped(const setting_t *s, const char *filename) {
  int value;
  if (settings_read_int(s->key, &value, settings_open(filename)) != 0) {
    if (missing_quietly(s, filename)) return s->fallback;
    printf("WARNING: Cannot read %s from %s, using default value (%d)\n", s->key, SETTINGS_FILE,
           s->fallback);
    return s->fallback;
  }
  if (value > s->hi) {
    printf("WARNING: Read %s=%d from %s, using max value (%d)\n", s->key, value, SETTINGS_FILE,
           s->hi);
    return s->hi;
  }
  if (value < s->lo) {
    printf("WARNING: Read %s=%d from %s, using min value (%d)\n", s->key, value, SETTINGS_FILE,
           s->lo);
    return s->lo;
  }
  return value;
}

// A name: the key's first line counts whatever its value, read as one
// word.
struct text_lookup {
  char *word;
  word_outcome outcome;
};

static int parse_text_value(const char *text, void *value) {
  text_lookup *lookup = (text_lookup *)value;
  lookup->outcome = read_one_word(text, lookup->word);
  return 1;
}

// A choice outside its few values means nothing nearby, so it takes the
// default rather than the nearer bound.
static int read_choice(const setting_t *s, const char *filename) {
  int value;
  if (settings_read_int(s->key, &value, settings_open(filename)) != 0) {
    if (missing_quietly(s, filename)) return s->fallback;
    printf("WARNING: Cannot read %s from %s, %s\n", s->key, SETTINGS_FILE, s->by_default);
    return s->fallback;
  }
  if (value < s->lo || value > s->hi) {
    printf("WARNING: %s must be %s, %s\n", s->key, s->allowed, s->by_default);
    return s->fallback;
  }
  return value;
}

// A file name cut short, or its first word alone, would name another file:
// such a value takes the default with a warning that says why.
static void read_word(const setting_t *s, const char *filename, char *word) {
  word_lookup lookup = {word, WORD_OK};
  if (settings_lookup(s->key, settings_open(filename), parse_word_value, &lookup) == 0) return;
  if (lookup.first_bad == WORD_TOO_LONG)
    printf("WARNING: %s in %s is longer than %d characters, using default (%s)\n", s->key,
           SETTINGS_FILE, WORKFILE_NAME_MAX, s->fallback_word);
  else if (lookup.first_bad == WORD_NOT_ONE)
    printf("WARNING: %s in %s is more than one word, using default (%s)\n", s->key, SETTINGS_FILE,
           s->fallback_word);
  else
    printf("WARNING: can't read %s from %s, using default (%s)\n", s->key, SETTINGS_FILE,
           s->fallback_word);
  strcpy(word, s->fallback_word);
}

// A name given to the results: cut short, or its first word alone, it
// would name someone else, so such a name is left out with a warning.
static void read_text(const setting_t *s, const char *filename, char *text) {
  char word[WORKFILE_NAME_MAX + 1];
  text_lookup lookup = {word, WORD_EMPTY};
  strcpy(text, s->fallback_word);
  if (settings_lookup(s->key, settings_open(filename), parse_text_value, &lookup) != 0) return;
  if (lookup.outcome == WORD_TOO_LONG) {
    printf("WARNING: %s in %s is longer than %d characters, it is left out\n", s->key,
           SETTINGS_FILE, WORKFILE_NAME_MAX);
    return;
  }
  if (lookup.outcome == WORD_NOT_ONE) {
    printf("WARNING: %s in %s is more than one word, it is left out\n", s->key, SETTINGS_FILE);
    return;
  }
  if (lookup.outcome == WORD_OK) strcpy(text, word);
}

void read_settings_from(settings *out, const char *filename) {
  FILE *probe = open_regular(filename, "r");
  settings_present = probe != NULL;
  if (probe != NULL) fclose(probe);
  printf("\nRuntime options\n");
  for (const setting_t &s : setting_table) {
    if (s.kind == SETTING_WORD) {
      char *word = out->*s.word;
      read_word(&s, filename, word);
      printf("  %-26s%s\n", s.key, word);
      continue;
    }
    if (s.kind == SETTING_TEXT) {
      char *text = out->*s.word;
      read_text(&s, filename, text);
      printf("  %-26s%s\n", s.key, text[0] != '\0' ? text : "(not set)");
      continue;
    }
    bool clamped = s.kind == SETTING_CLAMPED || s.kind == SETTING_QUIET_CLAMPED;
    int value = clamped ? read_clamped(&s, filename) : read_choice(&s, filename);
    out->*s.number = s.stored_as != NULL ? s.stored_as(value) : value;
    if (s.names != NULL)
      printf("  %-26s%s\n", s.key, s.names[value]);
    else
      printf("  %-26s%d\n", s.key, value);
  }
}

void read_settings(settings *s) { read_settings_from(s, SETTINGS_FILE); }
