// What differs between the compilers the host code is built with (GCC and
// clang on Linux and mingw-w64, MSVC under nvcc on Windows) and their C
// libraries, each behind a name of its own so that no extension of one
// compiler appears outside this layer.
#ifndef TOVRIK_OS_COMPILER_H
#define TOVRIK_OS_COMPILER_H

#include <string.h>

// Marks a function as printf-like: format_index is the position of the
// format argument, first_arg that of the first value (positions from 1).
// GCC and clang then check every call's arguments against the format.
#if defined(__GNUC__) || defined(__clang__)
#define TOVRIK_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define TOVRIK_PRINTF_FORMAT(format_index, first_arg)
#endif

#if defined(_MSC_VER)
// ASCII case-insensitive comparison: strcasecmp and strncasecmp of POSIX.
static inline int os_strcasecmp(const char *a, const char *b) { return _stricmp(a, b); }
static inline int os_strncasecmp(const char *a, const char *b, size_t n) {
  return _strnicmp(a, b, n);
}
#else
#include <strings.h>
static inline int os_strcasecmp(const char *a, const char *b) { return strcasecmp(a, b); }
static inline int os_strncasecmp(const char *a, const char *b, size_t n) {
  return strncasecmp(a, b, n);
}
#endif

#endif
