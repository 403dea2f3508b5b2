// Replacing a file whole, so that a crash or a power loss at any moment
// leaves the old file or the new one, each complete: the new content goes
// to a temporary file beside the target, created afresh, is flushed to the
// disk and renamed over the target, and then the directory that holds both
// is flushed, so that the rename itself is on the disk too. The checkpoint,
// its side file, the work-file rewrite and the merge of worktodo.add all
// replace their files this way.
#ifndef TOVRIK_REPLACE_FILE_H
#define TOVRIK_REPLACE_FILE_H

#include <stddef.h>
#include <stdio.h>

// Where a replacement ended.
enum replace_step {
  REPLACE_DONE,                   // the new content is in place, and on the disk
  REPLACE_CANT_CREATE,            // the temporary name could not be cleared, or the file created
  REPLACE_CANT_WRITE,             // the content could not be written whole (a full disk, say)
  REPLACE_CANT_FLUSH,             // the file could not be flushed to the disk, or closed
  REPLACE_CANT_RENAME,            // the temporary file could not be renamed over the target
  REPLACE_DIRECTORY_NOT_FLUSHED,  // renamed, but a power loss may still undo the rename
};

struct replace_outcome {
  replace_step step;
  int error;  // errno of the step that failed; 0 with REPLACE_DONE
};

// Whether the target holds the new content: REPLACE_DONE, or
// REPLACE_DIRECTORY_NOT_FLUSHED (a file system that cannot flush a directory
// still has the file replaced).
int replace_in_place(replace_outcome outcome);

// Replaces target by the `length` bytes at text through the temporary file
// temp, which must be in target's directory. The temporary file is gone
// afterwards, except when its name could not be cleared (REPLACE_CANT_CREATE:
// whatever is there is not this program's, and is left alone); the target is
// untouched by every failure before REPLACE_DIRECTORY_NOT_FLUSHED.
replace_outcome replace_file(const char *target, const char *temp, const char *text, size_t length);

// The steps of replace_file one by one, for a writer that streams its
// content or must check something right before the rename:
//
// A new, empty file at path for writing, created there and then: a stale
// file or symbolic link of that name (what a crash left) is removed first
// (the link, never what it points to), and the create fails rather than
// follow a link or reuse a file someone put there meanwhile. The mode is
// what fopen gives (0666 less the umask). NULL, with errno set, when the
// name cannot be cleared (a directory, say) or the file cannot be created.
FILE *create_temporary(const char *path);

// Flushes what was written to file to the disk and closes it, whatever
// happens: REPLACE_DONE, REPLACE_CANT_WRITE (a write failed, now or
// earlier) or REPLACE_CANT_FLUSH. The file's name is left as it is.
replace_outcome replace_seal(FILE *file);

// Renames temp over target and flushes target's directory: REPLACE_DONE,
// REPLACE_CANT_RENAME (temp is left where it is, for the caller to remove
// or keep) or REPLACE_DIRECTORY_NOT_FLUSHED.
replace_outcome replace_commit(const char *temp, const char *target);

// Flushes the directory that holds path (".", for a name without a slash)
// to the disk, so that a rename, creation or removal of a name in it
// survives a power loss. 0, or -1 with errno set.
int sync_directory_of(const char *path);

// The fsync that every flush above goes through: the system's own in the
// program. The tests put theirs in its place, to see which files and
// directories are flushed and when, or to make a flush fail.
extern int (*replace_fsync)(int fd);

#endif
