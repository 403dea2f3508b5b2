#include "host/files/checkpoint_factors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/files/checkpoint.h"
#include "host/files/regular_file.h"
#include "host/files/replace_file.h"

// The longest side file: its first line, every factor with its line end and
// the CRC line.
#define FACTORS_TEXT_MAX (48 + FACTOR_LIST_MAX * (FACTOR_DIGITS_MAX + 1) + 10)

void checkpoint_factors_name(unsigned int exp, char *name, int size) {
  snprintf(name, (size_t)size, "M%u.ckp.factors", exp);
}

int checkpoint_factors_text(char *out, int size, unsigned int exp, int bit_min, int bit_max,
                            const factor_list *list) {
  int n = snprintf(out, (size_t)size, "%u %d %d %d\n", exp, bit_min, bit_max, list->count);
  for (int i = 0; i < list->count && n < size; i++) {
    n += snprintf(out + n, (size_t)(size - n), "%s\n", list->decimal[i]);
  }
  if (n >= size) return n;
  uint32_t crc = checkpoint_crc32(out, n);
  return n + snprintf(out + n, (size_t)(size - n), "%08X\n", crc);
}

int save_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, const factor_list *list) {
  char name[40], temp[48], text[FACTORS_TEXT_MAX];
  checkpoint_factors_name(exp, name, sizeof name);
  snprintf(temp, sizeof temp, "%s.new", name);
  int length = checkpoint_factors_text(text, sizeof text, exp, bit_min, bit_max, list);
  if (length >= (int)sizeof text) return 1;
  return replace_in_place(replace_file(name, temp, text, (size_t)length)) ? 0 : 1;
}

// Splits off the next line of text (without its line feed); NULL when no
// line feed is left.
static char *next_line(char **text) {
  char *line = *text, *end = strchr(line, '\n');
  if (end == NULL) return NULL;
  *end = '\0';
  *text = end + 1;
  return line;
}

int load_checkpoint_factors(unsigned int exp, int bit_min, int bit_max, factor_list *list) {
  factor_list_clear(list);
  char name[40];
  checkpoint_factors_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  if (file == NULL)
    return errno == ENOENT ? CHECKPOINT_FACTORS_MISSING : CHECKPOINT_FACTORS_DAMAGED;
  char content[FACTORS_TEXT_MAX + 2];
  size_t length = fread(content, 1, FACTORS_TEXT_MAX + 1, file);
  fclose(file);
  if (length > FACTORS_TEXT_MAX || memchr(content, '\0', length) != NULL) {
    return CHECKPOINT_FACTORS_DAMAGED;
  }
  content[length] = '\0';

  // Read as it stands, then written again: only a file that comes out byte
  // for byte the same is taken.
  char copy[FACTORS_TEXT_MAX + 2];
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
  char expected[FACTORS_TEXT_MAX + 2];
  int expected_length =
      checkpoint_factors_text(expected, sizeof expected, exp, bit_min, bit_max, &read);
  if ((size_t)expected_length != length || memcmp(expected, content, length) != 0) {
    return CHECKPOINT_FACTORS_DAMAGED;
  }
  *list = read;
  list->unsaved = 0;
  return CHECKPOINT_FACTORS_LOADED;
}

void remove_checkpoint_factors(unsigned int exp) {
  char name[40];
  checkpoint_factors_name(exp, name, sizeof name);
  remove(name);
}
