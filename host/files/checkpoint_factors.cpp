/*
 * Writes and reads the side file that keeps a range's factors and its record as lines of text,
 * closed by a CRC over everything before it. Saving builds the whole text in memory and passes it
 * to replace_file with a temporary name. Loading parses a copy, builds the text again from the
 * parsed values with the writer's own function, and accepts only an identical result. The writer
 * thus defines the format, and a change to it needs a matching change in the parser. The caller's
 * list and record are cleared first and filled only after that comparison.
 */
#include "host/files/checkpoint_factors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/files/checkpoint.h"
#include "host/files/regular_file.h"
#include "host/files/replace_file.h"
#include "platform/os_files.h"

// The longest side file: its first line, every factor with its line end and
// the CRC line.
#define FACTORS_TEXT_MAX \
  (48 + FACTOR_LIST_MAX * (FACTOR_DIGITS_MAX + 1) + 10 + (RECORD_FILES_MAX + 2) * 180)

void checkpoint_factors_name(unsigned int exp, char *name, int size) {
  snprintf(name, (size_t)size, "M%u.ckp.factors", exp);
}

int checkpoint_factors_text(char *out, int size, unsigned int exp, int bit_min, int bit_max,
                            const factor_list *list) {
  return checkpoint_record_text(out, size, exp, bit_min, bit_max, list, NULL);
}

// The record's lines at out + n; returns the new n.
static int record_lines(char *out, int size, int n, const range_record *r) {
  if (r == NULL) return n;
  // snprintf returns the length it wanted to write, so n can pass size. Each write is therefore
  // guarded by n < size: a negative size - n would become a huge size_t.
  if (r->ended && n < size) {
    n += snprintf(out + n, (size_t)(size - n), "ended %d %s", r->partial, r->kernel);
    // The identifier in hexadecimal: whatever bytes a work-file line gave
    // it, the record's line stays one line of words.
    if (r->id_known && n < size)
      n += snprintf(out + n, (size_t)(size - n), " %s", r->id[0] ? "" : "-");
    // Two lowercase digits a byte: the identifier "A1" becomes 4131. An empty identifier is the
    // "-" written above, and an unknown one leaves the line ending at the kernel's name.
    for (const char *c = r->id; r->id_known && *c != '\0' && n < size; c++) {
      n += snprintf(out + n, (size_t)(size - n), "%02x", (unsigned char)*c);
    }
    if (n < size) n += snprintf(out + n, (size_t)(size - n), "\n");
  }
  for (int i = 0; i < r->summaries && n < size; i++) {
    n += snprintf(out + n, (size_t)(size - n), "summary %s\n", r->summary_file[i]);
  }
  // A missing factor is written as "-", so that the reader still finds five fields.
  if (r->pending && n < size) {
    n += snprintf(out + n, (size_t)(size - n), "pending %s %lld %d %08X %s\n", r->pending_file,
                  r->pending_offset, r->pending_length, r->pending_crc,
                  r->pending_factor[0] != '\0' ? r->pending_factor : "-");
  }
  return n;
}

int checkpoint_record_text(char *out, int size, unsigned int exp, int bit_min, int bit_max,
                           const factor_list *list, const range_record *record) {
  int n = snprintf(out, (size_t)size, "%u %d %d %d\n", exp, bit_min, bit_max, list->count);
  for (int i = 0; i < list->count && n < size; i++) {
    n += snprintf(out + n, (size_t)(size - n), "%s\n", list->decimal[i]);
  }
  if (n < size) n = record_lines(out, size, n, record);
  // A text that does not fit goes back without its CRC; a length of size or more tells the caller
  // so.
  if (n >= size) return n;
  uint32_t crc = checkpoint_crc32(out, n);
  return n + snprintf(out + n, (size_t)(size - n), "%08X\n", crc);
}

int save_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, const factor_list *list) {
  // The whole file is replaced, so a record saved in it earlier is gone after this call.
  return save_checkpoint_record(exp, bit_min, bit_max, list, NULL);
}

int save_checkpoint_record(unsigned int exp, int bit_min, int bit_max, const factor_list *list,
                           const range_record *record) {
  char name[40], temp[48], text[FACTORS_TEXT_MAX];
  checkpoint_factors_name(exp, name, sizeof name);
  snprintf(temp, sizeof temp, "%s.new", name);
  int length = checkpoint_record_text(text, sizeof text, exp, bit_min, bit_max, list, record);
  // A text cut short never reaches the disk.
  if (length >= (int)sizeof text) return 1;
  return replace_in_place(replace_file(name, temp, text, (size_t)length)) ? 0 : 1;
}

// Splits off the next line of text (without its line feed); NULL when no
// line feed is left.
static char *next_line(char **text) {
  // The line feed is overwritten with a terminator, so the text must be writable. After the last
  // line *text points to an empty string.
  char *line = *text, *end = strchr(line, '\n');
  if (end == NULL) return NULL;
  *end = '\0';
  *text = end + 1;
  return line;
}

int load_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, factor_list *list) {
  range_record record;
  // The record is read and dropped, but a damaged record line still makes this call fail.
  return load_checkpoint_record(exp, bit_min, bit_max, list, &record);
}

// Longer than any line a results file gets.
#define RECORD_PENDING_LENGTH_MAX 65536

// An identifier from its hexadecimal text; 0 for anything else.
static int read_hex_id(const char *hex, char id[RECORD_ID_MAX + 1]) {
  const size_t length = strlen(hex);
  if (length % 2 != 0 || length / 2 > RECORD_ID_MAX) return 0;
  for (size_t i = 0; i < length / 2; i++) {
    unsigned int byte;
    // A zero byte would end the identifier early. Uppercase digits pass here and fail later: "4A"
    // is written again as "4a", which differs from the file.
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1 || byte == 0) return 0;
    id[i] = (char)byte;
  }
  id[length / 2] = '\0';
  return 1;
}

// One line of the record into r; 0 when it is none. The text is checked
// afterwards as a whole, so the fields need only be read here.
static int read_record_line(const char *line, range_record *r) {
  // The widths in the formats below are plain numbers and must stay smaller than these arrays: 63
  // for name, 199 for id_hex, 29 for factor.
  char name[RECORD_NAME_MAX + 1], factor[FACTOR_DIGITS_MAX + 1];
  int a, b;
  long long offset;
  unsigned int crc;
  char id_hex[2 * RECORD_ID_MAX + 2];
  int words = sscanf(line, "ended %d %63s %199s", &a, name, id_hex);
  if (words >= 2) {
    // The ended line comes once and first, in the order record_lines writes; its flag is 0 or 1.
    if (r->ended || r->summaries > 0 || r->pending || (a != 0 && a != 1)) return 0;
    r->ended = 1;
    r->partial = a;
    snprintf(r->kernel, sizeof r->kernel, "%s", name);
    if (words == 3) {
      r->id_known = 1;
      // For "-" the identifier is known but empty, and r->id stays as range_record_clear left it.
      if (strcmp(id_hex, "-") != 0 && !read_hex_id(id_hex, r->id)) return 0;
    }
    return 1;
  }
  if (sscanf(line, "summary %63s", name) == 1) {
    // The bound is tested before the index below is used, so a file with too many summary lines
    // cannot write past the array.
    if (r->pending || r->summaries == RECORD_FILES_MAX) return 0;
    snprintf(r->summary_file[r->summaries++], RECORD_NAME_MAX + 1, "%s", name);
    return 1;
  }
  if (sscanf(line, "pending %63s %lld %d %8X %29s", name, &offset, &b, &crc, factor) == 5) {
    if (r->pending || offset < 0 || b <= 0 || b > RECORD_PENDING_LENGTH_MAX) return 0;
    if (strcmp(factor, "-") != 0 && !factor_decimal_valid(factor)) return 0;
    r->pending = 1;
    snprintf(r->pending_file, sizeof r->pending_file, "%s", name);
    r->pending_offset = offset;
    r->pending_length = b;
    r->pending_crc = crc;
    snprintf(r->pending_factor, sizeof r->pending_factor, "%s",
             strcmp(factor, "-") == 0 ? "" : factor);
    return 1;
  }
  return 0;
}

int load_checkpoint_record(unsigned int exp, int bit_min, int bit_max, factor_list *list,
                           range_record *record) {
  factor_list_clear(list);
  range_record_clear(record);
  char name[40];
  checkpoint_factors_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  // Only a file that does not exist counts as missing; one that cannot be opened for another
  // reason is reported as damaged.
  if (file == NULL)
    return errno == ENOENT ? CHECKPOINT_FACTORS_MISSING : CHECKPOINT_FACTORS_DAMAGED;
  char content[FACTORS_TEXT_MAX + 2];
  // One byte more than the longest side file is asked for, so that a longer file shows by its
  // length. A zero byte is refused because the string functions below would stop at it.
  size_t length = fread(content, 1, FACTORS_TEXT_MAX + 1, file);
  fclose(file);
  if (length > FACTORS_TEXT_MAX || memchr(content, '\0', length) != NULL) {
    return CHECKPOINT_FACTORS_DAMAGED;
  }
  content[length] = '\0';

  // Read as it stands, then written again: only a file that comes out byte
  // for byte the same is taken.
  char copy[FACTORS_TEXT_MAX + 2];
  // next_line writes terminators into the text it splits, while content must stay untouched for
  // the comparison at the end.
  memcpy(copy, content, length + 1);
  char *rest = copy, *line = next_line(&rest);
  unsigned int e;
  int lo, hi, count;
  factor_list read;
  factor_list_clear(&read);
  if (line == NULL || sscanf(line, "%u %d %d %d", &e, &lo, &hi, &count) != 4 || e != exp ||
      lo != bit_min || hi != bit_max || count < 0 || count > FACTOR_LIST_MAX) {
    return CHECKPOINT_FACTORS_DAMAGED;
  }
  for (int i = 0; i < count; i++) {
    line = next_line(&rest);
    if (line == NULL || factor_list_add(&read, line) != 1) return CHECKPOINT_FACTORS_DAMAGED;
  }
  // The record's lines, up to the CRC's line, which is the last.
  range_record got;
  range_record_clear(&got);
  for (;;) {
    line = next_line(&rest);
    if (line == NULL) return CHECKPOINT_FACTORS_DAMAGED;
    // An empty rest means that this line was the last, the CRC's, which is not parsed here. With
    // no record the first pass ends the loop. A file without its final line feed gives NULL above
    // and is damaged.
    if (*rest == '\0') break;
    if (!read_record_line(line, &got)) return CHECKPOINT_FACTORS_DAMAGED;
  }
  char expected[FACTORS_TEXT_MAX + 2];
  // The CRC is computed anew as part of this text, so a wrong CRC, a leading zero in a number or
  // an extra space all show as a difference.
  int expected_length =
      checkpoint_record_text(expected, sizeof expected, exp, bit_min, bit_max, &read, &got);
  if ((size_t)expected_length != length || memcmp(expected, content, length) != 0) {
    return CHECKPOINT_FACTORS_DAMAGED;
  }
  *list = read;
  // These factors were just read from the side file, so none of them counts as unsaved.
  list->unsaved = 0;
  *record = got;
  return CHECKPOINT_FACTORS_LOADED;
}

void remove_checkpoint_factors(unsigned int exp) {
  char name[40];
  checkpoint_factors_name(exp, name, sizeof name);
  // The result is ignored: a range may have no side file, and a failed removal gives no warning
  // here, unlike in remove_checkpoint.
  os_remove(name);
}
