/*
 * Probes a process with signal 0, which delivers nothing, and ends this one with SIGKILL.
 */
#include "platform/os_process.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int os_process_id(void) { return (int)getpid(); }

int os_process_ended(int pid) {
  // To kill, zero and negative ids mean process groups.
  if (pid <= 0) return 0;
  return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

void os_kill_this_process(void) {
  raise(SIGKILL);
  abort();
}
