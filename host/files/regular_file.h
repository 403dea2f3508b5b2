// Opening the files a run reads and keeps (work file, settings, checkpoint,
// results) so that only a regular file is ever read or written.
#ifndef TOVRIK_REGULAR_FILE_H
#define TOVRIK_REGULAR_FILE_H

#include <stdio.h>

// fopen(path, mode) for a regular file only ("r", "w" or "a", with an
// optional "+"; links to a regular file are followed). A FIFO, a directory, a
// device or a socket is never read or written: the open does not block on
// it, and it prints
//   ERROR: "<path>" is not a regular file
// and returns NULL, as for a file that cannot be opened (which prints
// nothing, and leaves errno as open set it). The stream is binary on every
// system: "\n" is written as it is, and a reader sees "\r\n" as it stands.
FILE *open_regular(const char *path, const char *mode);

#endif
