// The system this program runs on, as results.json.txt names it: the
// system's name ("Linux") and the machine's architecture ("x86_64"), the
// fields other trial-factoring results carry for the server's statistics.
// The system tells them (os_system.h): uname's words on POSIX; on Windows
// "Windows" and the processor's architecture in uname's words ("x86_64").
#ifndef TOVRIK_OS_IDENTITY_H
#define TOVRIK_OS_IDENTITY_H

// Room for uname's fields on Linux (64 characters and the NUL).
#define OS_IDENTITY_TEXT_MAX 65

struct os_identity {
  char os[OS_IDENTITY_TEXT_MAX];
  char architecture[OS_IDENTITY_TEXT_MAX];
};

// This system's name and architecture; "unknown" for what the system does
// not tell.
void os_identity_of_this_system(os_identity *out);

#endif
