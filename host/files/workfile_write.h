// Rewriting the work file after a stage: the line of the assignment that ran
// is removed, or its bit_min raised to the first level not yet done.
#ifndef TOVRIK_WORKFILE_WRITE_H
#define TOVRIK_WORKFILE_WRITE_H

#include <stddef.h>
#include <stdio.h>

#include "platform/os_files.h"

// The new work file is written here, beside the work file, and renamed
// over it.
#define WORK_TEMP_FILE "__worktodo__.tmp"

// Results of modify_assignment.
#define MODIFY_DONE 0
#define MODIFY_CANT_OPEN_WORKFILE 3
#define MODIFY_CANT_OPEN_TEMP 4
#define MODIFY_NOT_FOUND 5
#define MODIFY_CANT_RENAME 6
// The temporary file could not be written whole (a full disk, say); the
// work file is left as it was.
#define MODIFY_CANT_WRITE_TEMP 7

// A work file that changed while it was being copied is copied again from
// its new content, at most this many times in all; then the rewrite gives up
// with MODIFY_CANT_RENAME and leaves the work file as it is.
#define WORK_REWRITE_ATTEMPTS 8

// Called, when set, after the temporary file is written and before the work
// file is checked and replaced, with the work file's name as given: the tests'
// way to change the work file at that moment. Null in the program.
extern void (*work_rewrite_hook)(const char *filename);

// The line of the assignment that ran gets new_bit_min as its bit_min, or is
// removed when new_bit_min <= 0; every other line is kept as it is, a second
// line of the same identifier and numbers among them, which then runs next.
//
// That line is the first one of this identifier (as get_next_assignment_id
// gives it, never null) and these numbers: the reader takes the first valid
// line, and every line of the same identifier and numbers is valid, so none
// of them stands before the one it took. The same holds on the next stage
// for the line with its bit_min raised: a line of its new numbers before it
// would have been valid and taken first. Lines added meanwhile by another
// writer come after it.
int modify_assignment(const char *filename, const char *assignment_id, unsigned int exp,
                      int bit_min, int bit_max, int new_bit_min);
int clear_assignment(const char *filename, const char *assignment_id, unsigned int exp, int bit_min,
                     int bit_max);

// Shared with the merge of worktodo.add (work_add.cpp), which replaces the
// work file the same way.
//
// The file that filename names in the end, symbolic links followed (a
// relative target from its link's directory): 0, or -1 for a name that
// cannot be followed (one that does not exist, among them).
int work_resolve_links(const char *filename, char *path, size_t size);

// Whether now is the file of before, not touched since: device, inode, size
// and modification time to the nanosecond.
int work_file_unchanged(const os_file_info *before, const os_file_info *now);

// After the rename over path: what a late writer appended to the old file
// `in` beyond the `copied` bytes is carried over to the end of path.
void work_carry_over_late_appends(FILE *in, long long copied, const char *path);

#endif
