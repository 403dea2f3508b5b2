// The locks of the volunteers' client programs: "<work file>.lck"
// (worktodo.ini.lck), which they hold while they edit the work file, and
// "worktodo.add.lck", which they hold while they write worktodo.add. tovrik
// waits while such a lock exists before it rewrites the work file or takes
// worktodo.add, and holds it itself meanwhile, so that neither side rewrites
// a file from a copy the other is about to replace.
//
// A client holds its lock across network calls of minutes (with retries),
// and then writes back the copy it read: its lock is never taken from it,
// however old it is, since going on without it undoes finished work. tovrik
// waits as long as it exists, says so when the wait begins and every ten
// minutes, and a stop request (Ctrl-C, SIGTERM) ends the wait at once.
//
// The one lock that is removed is tovrik's own, left by a tovrik process
// that has ended (killed while it held it). tovrik knows it by its content,
// "tovrik <process id>\n", which is in place from the moment the lock's name
// exists: it is written to a file of its own first and then linked to the
// lock's name, which fails when the name exists, as O_EXCL would (where the
// file system has no hard links, the lock is created with O_EXCL and then
// written, and a kill between the two leaves a lock that names nobody: it is
// waited for as a client's, and the wait's message says how to remove it). A
// lock naming this very process that this process does not hold
// was left by an earlier process of the same id (a container starts its
// program with the same one each time): it is removed too. Any other
// content, an empty file among them, is a client's.
#ifndef TOVRIK_WORK_LOCK_H
#define TOVRIK_WORK_LOCK_H

#include <stdint.h>

#define WORK_LOCK_SUFFIX ".lck"
// How often a lock that is there is looked at again.
#define WORK_LOCK_POLL_US 50000
// What tovrik writes into a lock it holds: its process id.
#define WORK_LOCK_OWNER_FORMAT "tovrik %d\n"
// Minutes between the reports of a wait that goes on.
#define WORK_LOCK_REPORT_MINUTES 10

#define WORK_LOCK_PATH_MAX 4200

struct work_lock {
  char path[WORK_LOCK_PATH_MAX];
  int held;         // 1 while this process holds the lock file and must remove it
  uint64_t device;  // the identity of the file created (os_file_info)
  uint64_t file_id;
  char text[32];  // what this process wrote into it
};

// How a take ended.
enum work_lock_end {
  WORK_LOCK_HELD,     // this process holds the lock
  WORK_LOCK_WITHOUT,  // it cannot be created (a read-only directory): the caller goes on
                      // without it, and the rewrite that follows says what fails
  WORK_LOCK_STOPPED,  // a stop was requested while another program held it: nothing is held
};

// Waits while "<file>.lck" exists and is not a lock of an ended tovrik
// (those are removed, with
//   WARNING: "worktodo.ini.lck" was left by tovrik process 12345, which has ended; removing it
// ), then creates it and holds it. A wait says so when it begins (one line):
//   waiting for "worktodo.ini.lck" to go away... (if the program that holds
//   it is gone, remove that file)
// and every ten minutes (one line):
//   still waiting for "worktodo.ini.lck" to go away after 10 minutes (if the
//   program that holds it is gone, remove that file)
// A stop request ends the wait at once, with WORK_LOCK_STOPPED.
work_lock_end work_lock_take(const char *file, work_lock *lock);

// Takes the locks of two files as work_lock_take does, both or neither:
// while it waits for one, it never holds the other, so that a client that
// takes them in the other order is not kept waiting by it.
// WORK_LOCK_STOPPED holds neither.
work_lock_end work_lock_take_both(const char *file_a, work_lock *a, const char *file_b,
                                  work_lock *b);

// Removes the lock file if this process holds it (and it is still the file
// it created).
void work_lock_release(work_lock *lock);

// Removes the lock of the file when a tovrik process that has ended left it,
// with the warning above, so that the client programs need not wait for it;
// any other lock is left as it is.
void work_lock_clear_ended(const char *file);

// Microseconds between the reports of a wait that goes on: ten minutes in
// the program; the tests shorten it.
extern unsigned long long work_lock_report_us;

#endif
