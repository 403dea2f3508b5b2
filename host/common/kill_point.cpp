#include "host/common/kill_point.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/os_process.h"

void kill_point(const char *name) {
  const char *chosen = getenv("TOVRIK_KILL_AT");
  if (chosen == NULL || strcmp(chosen, name) != 0) return;
  // What was printed before the kill reaches the log, as with a kill from
  // outside a moment later.
  fflush(NULL);
  os_kill_this_process();
}
