/*
 * Keeps one binary per key in a file and gives it back only when it is whole. Storing and loading
 * build the path with the same function, so a key refused by one is refused by the other. A store
 * joins header and binary in one buffer and hands it to replace_file; a load gives its buffer to
 * the caller only after magic, length, end of file and hash have all matched.
 */
#include "host/files/program_cache.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/files/regular_file.h"
#include "host/files/replace_file.h"

// A file: the magic, the binary's length and its 64-bit FNV-1a hash (both
// little-endian), then the binary.
static const char program_cache_magic[8] = {'T', 'V', 'K', 'P', 'R', 'G', '0', '1'};
// The magic fills bytes 0 to 7, the length 8 to 15 and the hash 16 to 23.
#define PROGRAM_CACHE_HEADER 24

static uint64_t fnv1a64(const unsigned char *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

static void put_le64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// Goes from the highest byte down, so that p[0] ends in the low eight bits: 2C 01 and six zero
// bytes give 0x12C, which is 300.
static uint64_t get_le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// No path separator passes, so the file lies directly in the directory given.
static bool plain_name(const char *key) {
  if (key[0] == '\0' || key[0] == '.') return false;
  for (const char *c = key; *c != '\0'; c++) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '-' || *c == '_' || *c == '.';
    if (!ok) return false;
  }
  return true;
}

int program_cache_path(const char *dir, const char *key, char *path, size_t size) {
  if (!plain_name(key)) return -1;
  // With an empty dir the other format would give "/key.bin", a file in the root.
  const bool bare = dir[0] == '\0';
  const int n =
      bare ? snprintf(path, size, "%s.bin", key) : snprintf(path, size, "%s/%s.bin", dir, key);
  // snprintf returns the length it needed without the terminator, so n equal to size already means
  // a path cut short.
  return n > 0 && (size_t)n < size ? 0 : -1;
}

int program_cache_load(const char *dir, const char *key, void **data, size_t *size) {
  char path[4096];
  if (program_cache_path(dir, key, path, sizeof path) != 0) return -1;
  // Only a regular file is read (open_regular says why another is not).
  FILE *f = open_regular(path, "rb");
  if (f == NULL) return -1;
  unsigned char header[PROGRAM_CACHE_HEADER];
  int result = -1;
  if (fread(header, 1, sizeof header, f) == sizeof header &&
      memcmp(header, program_cache_magic, sizeof program_cache_magic) == 0) {
    const uint64_t length = get_le64(header + 8);
    // Checked before malloc, so that a damaged length can't ask for a huge buffer.
    if (length > 0 && length <= PROGRAM_CACHE_MAX_BYTES) {
      unsigned char *binary = (unsigned char *)malloc((size_t)length);
      int extra = 0;
      // One more byte that can be read means the file is longer than its header says, and it is
      // refused.
      if (binary != NULL && fread(binary, 1, (size_t)length, f) == length &&
          fread(&extra, 1, 1, f) == 0 && fnv1a64(binary, (size_t)length) == get_le64(header + 16)) {
        *data = binary;
        *size = (size_t)length;
        result = 0;
      } else {
        free(binary);
      }
    }
  }
  fclose(f);
  return result;
}

int program_cache_store(const char *dir, const char *key, const void *data, size_t size) {
  char path[4096], temp[4096 + 8];
  if (size == 0 || size > PROGRAM_CACHE_MAX_BYTES) return -1;
  if (program_cache_path(dir, key, path, sizeof path) != 0) return -1;
  snprintf(temp, sizeof temp, "%s.tmp", path);
  char *text = (char *)malloc(PROGRAM_CACHE_HEADER + size);
  if (text == NULL) return -1;
  memcpy(text, program_cache_magic, sizeof program_cache_magic);
  put_le64((unsigned char *)text + 8, size);
  put_le64((unsigned char *)text + 16, fnv1a64((const unsigned char *)data, size));
  memcpy(text + PROGRAM_CACHE_HEADER, data, size);
  const replace_outcome outcome = replace_file(path, temp, text, PROGRAM_CACHE_HEADER + size);
  free(text);
  return replace_in_place(outcome) ? 0 : -1;
}
