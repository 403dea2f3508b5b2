/*
 * Polls the system for a read lease until it is held, found unsupported or a stop is requested;
 * checking and releasing go straight to the platform layer.
 */
#include "host/files/file_lease.h"

#include <stdio.h>

#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "platform/os_files.h"

file_lease_end file_lease_take(int fd, const char *name, int *announced) {
  for (;;) {
    os_lease_end leased = os_lease_take(fd);
    if (leased == OS_LEASE_HELD) return FILE_LEASE_HELD;
    if (leased == OS_LEASE_UNSUPPORTED) return FILE_LEASE_UNSUPPORTED;
    // Asked only after a failed try, so a free file is still leased.
    if (stop_requested()) return FILE_LEASE_STOPPED;
    if (!*announced) {
      printf("waiting for \"%s\" to be closed by the program that writes it...\n", name);
      *announced = 1;
    }
    my_usleep(FILE_LEASE_POLL_US);
  }
}

int file_lease_intact(int fd) { return os_lease_intact(fd); }

void file_lease_release(int fd) { os_lease_release(fd); }
