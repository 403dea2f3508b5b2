// A checkpoint is replaced, never rewritten in place: the new line goes to
// "M<exp>.ckp.new", is flushed to the disk, and is renamed over the
// checkpoint (replace_file). A crash or a power loss at any moment leaves the
// old checkpoint or the new one, each whole, so a week-long range never falls
// back to class 0.
#include "host/files/checkpoint.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/files/regular_file.h"
#include "host/files/replace_file.h"
#include "params.h"
#include "platform/os_files.h"

#define CHECKPOINT_READ_MAX 99
#define CHECKPOINT_PREFIX_LIMIT 70
// "M<exp>.ckp.damaged" and the numbered names after it.
#define DAMAGED_NAMES_MAX 1000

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

// A free name for a checkpoint that cannot be read: "M<exp>.ckp.damaged",
// or with a number after it when that is taken, so that one moved aside
// before is never overwritten. The folder is this tovrik's alone (its lock),
// so a name found free stays free until the rename. 0 when all are taken.
static int damaged_name(const char *name, char *aside, int size) {
  for (int n = 0; n < DAMAGED_NAMES_MAX; n++) {
    if (n == 0) {
      snprintf(aside, (size_t)size, "%s.damaged", name);
    } else {
      snprintf(aside, (size_t)size, "%s.damaged.%d", name, n);
    }
    os_file_info info;
    if (os_stat_path(aside, 0, &info) != 0 && errno == ENOENT) return 1;
  }
  return 0;
}

stray_checkpoint handle_stray_checkpoint(unsigned int exp, int bit_min, int bit_max) {
  int cls, factors;
  if (load_checkpoint(exp, bit_min, bit_max, &cls, &factors)) return STRAY_NONE;
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  FILE *file = open_regular(name, "r");
  if (file == NULL) return STRAY_NONE;
  char content[CHECKPOINT_READ_MAX + 1];
  size_t length = fread(content, 1, CHECKPOINT_READ_MAX, file);
  fclose(file);
  content[length] = '\0';

  // Another range's checkpoint, one that would resume that range, is its
  // progress: it stays, named by its range, and this range writes none over
  // it.
  unsigned int e;
  int lo, hi;
  if (sscanf(content, "%u %d %d", &e, &lo, &hi) == 3 && e == exp &&
      load_checkpoint(exp, lo, hi, &cls, &factors)) {
    printf(
        "WARNING: \"%s\" is the checkpoint of M%u from 2^%d to 2^%d (last finished class "
        "%d), not of this range: it is kept, and this range runs without checkpoints\n",
        name, exp, lo, hi, cls);
    return STRAY_KEPT;
  }
  // Anything else resumes no range: shown as it stands, made printable and
  // cut short, and moved aside, never deleted (what is left of a crashed
  // disk may still be worth a look), so that the range can checkpoint again.
  char line[CHECKPOINT_READ_MAX + 1];
  int shown = 0;
  for (size_t i = 0; i < length && shown < 80; i++, shown++) {
    unsigned char ch = (unsigned char)content[i];
    line[shown] = ch >= 0x20 && ch < 0x7F ? (char)ch : '?';
  }
  line[shown] = '\0';
  char holds[128];
  if (length == 0) {
    snprintf(holds, sizeof holds, "it is empty");
  } else {
    snprintf(holds, sizeof holds, "it holds \"%s\"%s", line, length > (size_t)shown ? "..." : "");
  }
  char aside[48];
  if (damaged_name(name, aside, sizeof aside) && os_rename(name, aside) == 0) {
    sync_directory_of(name);
    printf(
        "WARNING: \"%s\" is not a valid checkpoint (%s): it is moved to \"%s\", and this range "
        "starts from its beginning and writes checkpoints again\n",
        name, holds, aside);
    return STRAY_MOVED_ASIDE;
  }
  printf(
      "WARNING: \"%s\" is not a valid checkpoint (%s), and it could not be moved aside: it is "
      "kept, and this range runs without checkpoints\n",
      name, holds);
  return STRAY_KEPT;
}

void remove_checkpoint(unsigned int exp) {
  char name[32];
  checkpoint_name(exp, name, sizeof name);
  // A range whose checkpoints all failed, or that ended before its first
  // one, has none to delete: only one that stays behind is worth a word.
  if (os_remove(name) != 0 && errno != ENOENT) {
    printf("WARNING: can't delete the checkpoint file \"%s\"\n", name);
  }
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
