// The cache of compiled device programs: the OpenCL build compiles its
// kernels' text once per device and driver, and keeps the binary the driver
// made in a file of the working directory, so that the next start loads it
// instead of compiling again (which takes seconds to minutes on some
// drivers). A file holds one binary, named by the key the runtime gives
// (device, driver, build options and the text itself), with its length and
// checksum, so that a truncated or damaged file reads as no file at all;
// the runtime then compiles and stores the binary afresh.
#ifndef TOVRIK_PROGRAM_CACHE_H
#define TOVRIK_PROGRAM_CACHE_H

#include <stddef.h>

// The largest binary the cache keeps.
#define PROGRAM_CACHE_MAX_BYTES (256u << 20)

// The file of a key in directory dir ("" for the working directory):
// "<dir>/<key>.bin". 0, or -1 when the key is not a plain name (empty, or a
// character other than a letter, a digit, '-', '_' or '.', or starting with
// '.') or the path does not fit into size bytes.
int program_cache_path(const char *dir, const char *key, char *path, size_t size);

// The binary stored under the key: 0 with *data (malloc'd, the caller frees
// it) and *size set, or -1 when there is none that is whole.
int program_cache_load(const char *dir, const char *key, void **data, size_t *size);

// Stores the binary under the key, replacing the file whole. 0, or -1 when
// it could not be written (the program then just compiles again next time).
int program_cache_store(const char *dir, const char *key, const void *data, size_t size);

#endif
