// A checkpoint is replaced, never rewritten in place: the new line goes to
// "M<exp>.ckp.new", is flushed to the disk, and is renamed over the
// checkpoint (replace_file). A crash or a power loss at any moment leaves the
// old checkpoint or the new one, each whole, so a week-long range never falls
// back to class 0.
#include "host/files/checkpoint.h"

#include <stdio.h>
#include <string.h>

#include "host/files/regular_file.h"
#include "host/files/replace_file.h"
#include "params.h"

#define CHECKPOINT_READ_MAX 99
#define CHECKPOINT_PREFIX_LIMIT 70

uint32_t checkpoint_crc32(const char *text, int length) {
  uint32_t crc = 0;
  for (int i = 0; i < length; i++) {
    unsigned char byte = (unsigned char)text[i];
    for (int bit = 7; bit >= 0; bit--) {
      uint32_t feedback = (crc >> 31) ^ ((byte >> bit) & 1u);
      crc <<= 1;
      if (feedback) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

void checkpoint_name(unsigned int exp, char *name, int size) {
  snprintf(name, (size_t)size, "M%u.ckp", exp);
}

int checkpoint_line(char *out, int size, unsigned int exp, int bit_min, int bit_max, int cls,
                    int factors) {
  int n = snprintf(out, (size_t)size, "%u %d %d %d %s: %d %d", exp, bit_min, bit_max, CLASS_COUNT,
                   VERSION_STRING, cls, factors);
  uint32_t crc = checkpoint_crc32(out, n);
  return n + snprintf(out + n, (size_t)(size - n), " %08X", crc);
}

int write_checkpoint(unsigned int exp, int bit_min, int bit_max, int cls, int factors) {
  char name[32], temp[40], line[160];
  checkpoint_name(exp, name, sizeof name);
  snprintf(temp, sizeof temp, "%s.new", name);
  int length = checkpoint_line(line, sizeof line, exp, bit_min, bit_max, cls, factors);
  return replace_in_place(replace_file(name, temp, line, (size_t)length)) ? 0 : 1;
}

void show_checkpoint_failure(unsigned int exp) {
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  printf("WARNING, could not write checkpoint file \"%s\"\n", name);
}

void save_checkpoint(unsigned int exp, int bit_min, int bit_max, int cls, int factors) {
  if (write_checkpoint(exp, bit_min, bit_max, cls, factors) != 0) show_checkpoint_failure(exp);
}

int load_checkpoint(unsigned int exp, int bit_min, int bit_max, int *cls, int *factors) {
  *cls = -1;
  *factors = 0;
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  if (file == NULL) return 0;
  char content[CHECKPOINT_READ_MAX + 1];
  memset(content, 0, sizeof content);
  size_t length = fread(content, 1, CHECKPOINT_READ_MAX, file);
  fclose(file);

  char prefix[128];
  int prefix_length = snprintf(prefix, sizeof prefix, "%u %d %d %d %s: ", exp, bit_min, bit_max,
                               CLASS_COUNT, VERSION_STRING);
  if (prefix_length >= CHECKPOINT_PREFIX_LIMIT) return 0;
  if (length < (size_t)prefix_length || memcmp(content, prefix, (size_t)prefix_length) != 0)
    return 0;
  int c = -1, f = 0;
  if (sscanf(content + prefix_length, "%d %d", &c, &f) != 2) return 0;
  char expected[160];
  int expected_length = checkpoint_line(expected, sizeof expected, exp, bit_min, bit_max, c, f);
  if (c < 0 || c >= CLASS_COUNT || f < 0) return 0;
  if ((size_t)expected_length != length || memcmp(content, expected, length) != 0) return 0;
  *cls = c;
  *factors = f;
  return 1;
}

int foreign_checkpoint(unsigned int exp, int bit_min, int bit_max) {
  int cls, factors;
  if (load_checkpoint(exp, bit_min, bit_max, &cls, &factors)) return 0;
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  if (file == NULL) return 0;
  char content[CHECKPOINT_READ_MAX + 1];
  size_t length = fread(content, 1, CHECKPOINT_READ_MAX, file);
  fclose(file);
  content[length] = '\0';

  // Another range's valid checkpoint of this version is named by its range;
  // anything else is shown as it stands, made printable and cut short.
  unsigned int e;
  int lo, hi, c, f, n = 0;
  char line[160];
  if (sscanf(content, "%u %d %d", &e, &lo, &hi) == 3 && e == exp) {
    char prefix[128];
    int prefix_length = snprintf(prefix, sizeof prefix, "%u %d %d %d %s: ", exp, lo, hi,
                                 CLASS_COUNT, VERSION_STRING);
    if (memcmp(content, prefix, (size_t)prefix_length) == 0 &&
        sscanf(content + prefix_length, "%d %d%n", &c, &f, &n) == 2 &&
        checkpoint_line(line, sizeof line, exp, lo, hi, c, f) == (int)length &&
        memcmp(line, content, length) == 0) {
      printf(
          "WARNING: \"%s\" is the checkpoint of M%u from 2^%d to 2^%d (last finished class "
          "%d), not of this range: it is kept, and this range runs without checkpoints\n",
          name, exp, lo, hi, c);
      return 1;
    }
  }
  int shown = 0;
  for (size_t i = 0; i < length && shown < 80; i++, shown++) {
    unsigned char ch = (unsigned char)content[i];
    line[shown] = ch >= 0x20 && ch < 0x7F ? (char)ch : '?';
  }
  line[shown] = '\0';
  printf(
      "WARNING: \"%s\" is not a valid checkpoint of this range (it holds \"%s\"%s): it is "
      "kept, and this range runs without checkpoints\n",
      name, line, length > (size_t)shown ? "..." : "");
  return 1;
}

void remove_checkpoint(unsigned int exp) {
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  if (remove(name) != 0) printf("WARNING: can't delete the checkpoint file \"%s\"\n", name);
}

int checkpoint_range(unsigned int exp, int *bit_min, int *bit_max) {
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  if (file == NULL) return 0;
  unsigned int e = 0;
  int lo = 0, hi = 0, cls, factors;
  const int read = fscanf(file, "%u %d %d", &e, &lo, &hi);
  fclose(file);
  if (read != 3 || e != exp || !load_checkpoint(exp, lo, hi, &cls, &factors)) return 0;
  *bit_min = lo;
  *bit_max = hi;
  return 1;
}
