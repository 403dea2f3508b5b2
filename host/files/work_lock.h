// The work file's lock "<work file>.lck" (worktodo.ini.lck): the volunteers'
// client programs create it while they edit the work file and remove it
// after. tovrik waits while it exists before it rewrites the work file or
// adds worktodo.add to it, and holds it itself meanwhile, so that neither
// side rewrites the file from a copy the other is about to replace.
//
// A lock that stays for more than a minute belongs to a program that died
// while it held it: it is reported once and then ignored, and left where it
// is, since it may still be another program's and removing it could undo a
// lock taken just now. Only a lock that tovrik itself took, in a process
// that has ended (killed while it held it), is removed. (A kill in the
// moment between the lock's creation and the write of its owner's id leaves
// a lock that names nobody: it is waited for until it is stale.)
#ifndef TOVRIK_WORK_LOCK_H
#define TOVRIK_WORK_LOCK_H

#include <sys/types.h>

#define WORK_LOCK_SUFFIX ".lck"
// A lock older than this many seconds, or one waited for this long, is
// taken as left behind.
#define WORK_LOCK_STALE_SECONDS 60
// How often a lock that is there is looked at again.
#define WORK_LOCK_POLL_US 50000
// What tovrik writes into a lock it holds: its process id.
#define WORK_LOCK_OWNER_FORMAT "tovrik %d\n"

#define WORK_LOCK_PATH_MAX 4200

struct work_lock {
  char path[WORK_LOCK_PATH_MAX];
  int held;  // 1 while this process holds the lock file and must remove it
  dev_t device;
  ino_t inode;
  char text[32];  // what this process wrote into it
};

// Waits while "<workfile>.lck" exists, with the message
//   waiting for "worktodo.ini.lck" to go away...
// once, then creates it (O_CREAT | O_EXCL) and holds it. A stale lock draws
//   WARNING: "worktodo.ini.lck" is older than a minute; taking it as stale and going on without it
// once, and the caller goes on without holding one, as it does when the lock
// cannot be created at all (a read-only directory: the rewrite that follows
// then says what fails). A lock left by a tovrik process that has ended is
// removed, with
//   WARNING: "worktodo.ini.lck" was left by tovrik process 12345, which has ended; removing it
// and taken.
void work_lock_take(const char *workfile, work_lock *lock);

// Removes the lock file if this process holds it (and it is still the file
// it created).
void work_lock_release(work_lock *lock);

// Removes a lock left by a tovrik process that has ended, with the warning
// above, so that the client programs need not wait for it to grow stale;
// any other lock is left as it is.
void work_lock_clear_ended(const char *workfile);

#endif
