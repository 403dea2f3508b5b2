// worktodo.add: the volunteers' client programs append new "Factor=" lines
// to this file, in the work file's directory, while tovrik runs, so as not
// to touch a work file that tovrik may be rewriting. Before it reads the work
// file for the next assignment, tovrik adds those lines to the end of the
// work file and removes worktodo.add, so that a kill at any moment loses no
// line and adds none twice (work_add.cpp says how).
#ifndef TOVRIK_WORK_ADD_H
#define TOVRIK_WORK_ADD_H

#define WORK_ADD_FILE "worktodo.add"
// worktodo.add under a name of tovrik's own while its lines are added, in
// the same directory: the client programs start a new worktodo.add meanwhile.
#define WORK_ADD_TAKEN_FILE "__worktodo__.add"
// The new work file, beside the file the work file names (as the temporary
// file of a rewrite). It exists from before worktodo.add is taken until it is
// renamed over the work file: while it exists, the taken lines are not yet in
// the work file.
#define WORK_ADD_MERGED_FILE "__worktodo__.merge"
// Beside the taken file, made before the merged file is renamed over the
// work file: the taken file without the merged file beside it is added
// already when this one exists, else it is not (put there by hand, say).
#define WORK_ADD_UNDERWAY_FILE "__worktodo__.underway"

// Results of merge_work_add.
#define WORK_ADD_NOTHING 0  // no line to add
#define WORK_ADD_DONE 1     // lines added
#define WORK_ADD_FAILED 2   // a WARNING said why; the lines wait for the next try
#define WORK_ADD_STOPPED 3  // a stop was requested while it waited; nothing was added

// Adds the lines of worktodo.add (and first those of a taken file left by a
// kill) to the end of the work file, under the work file's lock and
// worktodo.add's (see work_lock.h), once no one has worktodo.add open for writing
// (see file_lease.h), and says so:
//   added 2 line(s) of "worktodo.add" to "worktodo.ini"
// Each line goes in as it is (the reader then warns about a line that is no
// assignment, as for any line); a last line without a line end gets one, and
// so does the work file's; a UTF-8 byte-order mark at the start of
// worktodo.add belongs to no line and is dropped. A worktodo.add that cannot
// be read draws one WARNING and is left where it is:
//   WARNING: can't read "worktodo.add" (Permission denied); it stays as it is
// Any other failure (a full disk, say):
//   WARNING: can't add the lines of "worktodo.add" to "worktodo.ini" (No space left on device);
//   they wait in "__worktodo__.add" for the next try
// A failure that persists is reported once. A stop request while it waits
// for a lock or for a writer ends it at once, with nothing added:
//   stopped while waiting for "worktodo.ini.lck"; nothing was added to "worktodo.ini"
// (or "worktodo.add.lck", or "worktodo.add" when a writer keeps it open).
int merge_work_add(const char *workfile);

// The steps of a merge, for the tests' hook.
#define WORK_ADD_STEP_MARKED 1    // the merged file's name exists
#define WORK_ADD_STEP_TAKEN 2     // worktodo.add renamed to the taken name
#define WORK_ADD_STEP_WRITTEN 3   // the merged file written and flushed to the disk
#define WORK_ADD_STEP_UNDERWAY 4  // the underway file's name exists
#define WORK_ADD_STEP_REPLACED 5  // the merged file renamed over the work file
#define WORK_ADD_STEP_REMOVED 6   // the taken file removed
#define WORK_ADD_STEP_FINISHED 7  // the underway file removed

// Called, when set, after each step: the tests' way to end the process
// between any two of them. Null in the program.
extern void (*work_add_step_hook)(int step);

#endif
