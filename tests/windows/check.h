// The check of the Win32 check programs (platform_checks.sh): one line per
// check, "ok: ..." or "FAIL line N: ..." with errno as the check left it,
// and the count of failures for the program's exit code.
#ifndef TOVRIK_TESTS_WINDOWS_CHECK_H
#define TOVRIK_TESTS_WINDOWS_CHECK_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(bool ok, int line, const char *text) {
  if (ok) {
    printf("ok: %s\n", text);
    return;
  }
  printf("FAIL line %d: %s (errno %d %s)\n", line, text, errno, strerror(errno));
  failures++;
}
#define CHECK(c) check((c), __LINE__, #c)

#endif
