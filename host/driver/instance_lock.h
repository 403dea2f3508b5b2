// One tovrik per folder. Two instances in one folder would take the same
// assignment from the work file, write the same checkpoint over each other
// and mix their lines in results.txt. Each takes an exclusive lock of the
// system (flock; LockFileEx on Windows) on "tovrik.lock" in the current
// folder and keeps it while it runs; the system releases it when the process
// ends, however it ends, so a killed instance never blocks the next one. The file holds the process
// id of the holder, for the message of the one that is refused. It is never removed: one removed
// between another's open and its lock would let two instances hold locks on two different files of
// that name.
#ifndef TOVRIK_INSTANCE_LOCK_H
#define TOVRIK_INSTANCE_LOCK_H

#define INSTANCE_LOCK_FILE "tovrik.lock"

// Results of take_instance_lock.
#define INSTANCE_LOCK_TAKEN 0
#define INSTANCE_LOCK_BUSY 1         // another process holds it
#define INSTANCE_LOCK_UNAVAILABLE 2  // the file cannot be opened or locked
#define INSTANCE_LOCK_NOT_REGULAR 3  // a directory, a FIFO, ... has its name

// Takes the lock on path for the rest of the process's life. With
// INSTANCE_LOCK_BUSY, *holder is the other process's id (0 when it could not
// be read); with INSTANCE_LOCK_UNAVAILABLE, errno says why.
int take_instance_lock(const char *path, int *holder);

// The start-up's use of it for INSTANCE_LOCK_FILE: 0 to go on, 1 when the
// program must end (exit code 1) after
//   ERROR: another tovrik (process 12345) is running in this folder
// (or "ERROR: another tovrik is running in this folder" when its id is not
// known). A lock that cannot be taken at all (a read-only folder, a file
// system without locks) does not stop the program:
//   WARNING: can't lock "tovrik.lock" (Read-only file system); a second tovrik in this folder would
//   not be noticed
int claim_folder(void);

#endif
