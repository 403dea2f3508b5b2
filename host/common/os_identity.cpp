#include "host/common/os_identity.h"

#include <stdio.h>

#include "platform/os_system.h"

// text, cut to the field, or "unknown" when there is none.
static void set_field(char *field, const char *text) {
  if (text == NULL || text[0] == '\0') text = "unknown";
  snprintf(field, OS_IDENTITY_TEXT_MAX, "%.*s", OS_IDENTITY_TEXT_MAX - 1, text);
}

void os_identity_of_this_system(os_identity *out) {
  os_system_names names;
  os_system_names_read(&names);
  set_field(out->os, names.system);
  set_field(out->architecture, names.machine);
}
