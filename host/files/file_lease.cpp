#include "host/files/file_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "host/common/stop_signal.h"
#include "host/common/timer.h"

// The kernel tells the holder of a lease that someone opens the file with
// SIGIO, whose default ends the process: it is ignored while a lease is
// held (file_lease_intact asks instead), and put back after.
static int leases_held = 0;
static struct sigaction sigio_before;

static void ignore_sigio(void) {
  if (leases_held++ > 0) return;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGIO, &ignore, &sigio_before);
}

static void restore_sigio(void) {
  if (leases_held == 0 || --leases_held > 0) return;
  sigaction(SIGIO, &sigio_before, NULL);
}

file_lease_end file_lease_take(int fd, const char *name, int *announced) {
  ignore_sigio();
  for (;;) {
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return FILE_LEASE_HELD;
    // EAGAIN: someone has it open for writing. Anything else: no leases for
    // this file.
    if (errno != EAGAIN && errno != EBUSY) {
      restore_sigio();
      return FILE_LEASE_UNSUPPORTED;
    }
    if (stop_requested()) {
      restore_sigio();
      return FILE_LEASE_STOPPED;
    }
    if (!*announced) {
      printf("waiting for \"%s\" to be closed by the program that writes it...\n", name);
      *announced = 1;
    }
    my_usleep(FILE_LEASE_POLL_US);
  }
}

int file_lease_intact(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void file_lease_release(int fd) {
  fcntl(fd, F_SETLEASE, F_UNLCK);
  restore_sigio();
}
