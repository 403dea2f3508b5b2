// Knowing that no one has a file open for writing, and keeping writers from
// opening it meanwhile: a read lease of the system (os_lease_take). On Linux
// (fcntl F_SETLEASE) it is granted only while no open file description of
// the file for writing exists, in any process or thread; an open for writing
// then waits in the kernel until the lease is let go (or for at most
// /proc/sys/fs/lease-break-time seconds), and the holder can see that such
// an open waits. On Windows it is a second open that shares the file with
// readers only: an open for writing fails while it is held. Readers (a
// volunteer's "tail -f") neither hold it off nor break it.
//
// worktodo.add is taken this way: a client that keeps it open and writes a
// line now and then would write into the taken file after its lines were
// copied, and those lines would be lost with it.
#ifndef TOVRIK_FILE_LEASE_H
#define TOVRIK_FILE_LEASE_H

// How taking a lease ended.
enum file_lease_end {
  FILE_LEASE_HELD,         // no one has the file open for writing, and no one can open it so
  FILE_LEASE_UNSUPPORTED,  // no lease here (a network file system, a file of another user)
  FILE_LEASE_STOPPED,      // a stop was requested while someone had it open
};

// How often a file that someone has open is looked at again.
#define FILE_LEASE_POLL_US 10000

// Takes a read lease on the file open at fd (for reading only), waiting
// while someone has it open for writing; the first wait says so, once per
// *announced:
//   waiting for "worktodo.add" to be closed by the program that writes it...
// A stop request ends the wait at once.
file_lease_end file_lease_take(int fd, const char *name, int *announced);

// Whether the lease is still held with no open for writing waiting for it:
// until then, no one has had the file open for writing since it was taken.
int file_lease_intact(int fd);

// Lets the lease go: an open that waits for it goes on.
void file_lease_release(int fd);

#endif
