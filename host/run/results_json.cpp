/*
 * Turns a finished range into one line of JSON and supplies the record writer for it. The text
 * grows in a json_out through the put functions, and put_end must come last to terminate it. The
 * writer's range function takes the time, format_results_json adds the version and the system, and
 * format_results_json_for builds the line from its arguments.
 */
#include "host/run/results_json.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "host/run/version_word.h"
#include "params.h"
#include "platform/os_compiler.h"
#include "platform/os_time.h"

// A line being built: text past the end of the buffer is counted, not
// written, so that a line cut short shows as length >= size.
struct json_out {
  char *text;
  int size, length;
};

static void put_char(json_out *o, char c) {
  // The last byte is kept for put_end's NUL: with size 8, text goes to indexes 0 to 6.
  if (o->length + 1 < o->size) o->text[o->length] = c;
  o->length++;
}

static void put_text(json_out *o, const char *text) {
  while (*text != '\0') put_char(o, *text++);
}

static void put_format(json_out *o, const char *format, ...) TOVRIK_PRINTF_FORMAT(2, 3);
static void put_format(json_out *o, const char *format, ...) {
  // Holds 63 characters; more would be cut without being counted in length. The longest piece, the
  // first with a ten-digit exponent and "NF", takes 59. Text of free length goes through put_text
  // or put_string.
  char piece[64];
  va_list args;
  va_start(args, format);
  vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  put_text(o, piece);
}

static void put_end(json_out *o) {
  // length leaves out the NUL, so a length equal to size already means a cut line.
  if (o->size > 0) o->text[o->length < o->size ? o->length : o->size - 1] = '\0';
}

// The length of the UTF-8 sequence at s, or 0 when it is not a valid one
// (overlong forms, surrogates and code points beyond U+10FFFF included).
static int utf8_sequence(const unsigned char *s) {
  unsigned char c = s[0];
  int n;
  // Bounds of the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A NUL is below every lower bound, so a sequence cut off by the end of the string is refused
  // before anything past it is read.
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < n; i++) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

static void put_string(json_out *o, const char *text) {
  // A null text becomes an empty JSON string.
  const unsigned char *s = (const unsigned char *)(text != NULL ? text : "");
  put_char(o, '"');
  while (*s != '\0') {
    unsigned char c = *s;
    if (c == '"' || c == '\\') {
      put_char(o, '\\');
      put_char(o, (char)c);
      s++;
    } else if (c < 0x20 || c == 0x7F) {
      put_format(o, "\\u%04x", c);
      s++;
    } else if (c < 0x80) {
      put_char(o, (char)c);
      s++;
    } else {
      int n = utf8_sequence(s);
      if (n == 0) {
        // Only one byte is passed over, so the scan picks up at the next: E2 82 41 gives two
        // replacements, then "A".
        put_text(o, "\\ufffd");
        s++;
      } else {
        for (int i = 0; i < n; i++) put_char(o, (char)*s++);
      }
    }
  }
  put_char(o, '"');
}

int json_string(char *out, int size, const char *text) {
  json_out o = {out, size, 0};
  put_string(&o, text);
  put_end(&o);
  return o.length;
}

void format_utc_timestamp(char *out, int size, time_t t) {
  struct tm utc;
  // When strftime returns 0 the buffer's contents are unspecified, so the fallback writes it anew.
  // The full text needs 20 bytes.
  if (os_utc_time(t, &utc) != 0 || strftime(out, (size_t)size, "%Y-%m-%d %H:%M:%S", &utc) == 0) {
    snprintf(out, (size_t)size, "1970-01-01 00:00:00");
  }
}

int assignment_id_given(const char *assignment_id) {
  // The identifier must not be null; format_results_json_for tests that first.
  return assignment_id[0] != '\0' && os_strcasecmp(assignment_id, "N/A") != 0 &&
         strcmp(assignment_id, "0") != 0;
}

int format_results_json_for(char *out, int size, const range_result *r, const char *timestamp,
                            const char *version_line, const os_identity *os) {
  json_out o = {out, size, 0};
  const bool found = r->factors > 0;
  put_format(&o, "{\"exponent\": %u, \"worktype\": \"TF\", \"status\": \"%s\", ", r->exp,
             found ? "F" : "NF");
  put_format(&o, "\"bitlo\": %d, \"bithi\": %d, ", r->bit_min, r->bit_max);
  // As the summary has it: "(partially tested)" only when it has factors.
  put_format(&o, "\"rangecomplete\": %s, ", r->partial && found ? "false" : "true");
  if (found) {
    put_text(&o, "\"factors\": [");
    // The status goes by r->factors but the list by r->found; without a list the array is empty.
    for (int i = 0; r->found != NULL && i < r->found->count; i++) {
      if (i > 0) put_text(&o, ", ");
      put_string(&o, r->found->decimal[i]);
    }
    put_text(&o, "], ");
  }
  char word[VERSION_WORD_MAX];
  version_word(word, sizeof word, version_line);
  put_text(&o, "\"program\": {\"name\": \"tovrik\", \"version\": ");
  put_string(&o, word);
  put_text(&o, ", \"version_line\": ");
  put_string(&o, version_line);
  put_text(&o, ", \"kernel\": ");
  put_string(&o, r->kernel_name);
  put_text(&o, "}, \"os\": {\"os\": ");
  put_string(&o, os->os);
  put_text(&o, ", \"architecture\": ");
  put_string(&o, os->architecture);
  put_text(&o, "}, \"timestamp\": ");
  put_string(&o, timestamp);
  // Each optional field brings its own leading comma, so the closing brace fits after whichever
  // comes last.
  if (r->user_id != NULL && r->user_id[0] != '\0') {
    put_text(&o, ", \"user\": ");
    put_string(&o, r->user_id);
  }
  if (r->computer_id != NULL && r->computer_id[0] != '\0') {
    put_text(&o, ", \"computer\": ");
    put_string(&o, r->computer_id);
  }
  if (r->assignment_id != NULL && assignment_id_given(r->assignment_id)) {
    put_text(&o, ", \"aid\": ");
    put_string(&o, r->assignment_id);
  }
  put_text(&o, "}\n");
  put_end(&o);
  return o.length;
}

int format_results_json(char *out, int size, const range_result *r, const char *timestamp) {
  os_identity os;
  os_identity_of_this_system(&os);
  return format_results_json_for(out, size, r, timestamp, VERSION_STRING, &os);
}

// Factors have no line of their own here: the range's line lists them.
static int no_factor_line(char *, int, unsigned int, const char *) { return 0; }
// A length of 0 makes report.cpp append nothing. It is no failure, so report_factor still adds the
// factor to the list that the range's line prints.
static int no_additional_line(char *, int, unsigned int, int) { return 0; }

// The timestamp is the moment the summary is built, which after a restart can be well after the
// last class ended.
static int json_range_line(char *out, int size, const range_result *r) {
  char timestamp[32];
  format_utc_timestamp(timestamp, sizeof timestamp, time(NULL));
  return format_results_json(out, size, r, timestamp);
}

const record_writer results_json_writer = {RESULTS_JSON_FILE, no_factor_line, no_additional_line,
                                           json_range_line};
