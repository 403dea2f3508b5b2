// The file system as the program's files use it: opening, reading and
// writing by descriptor, a file's identity and type, renaming over a file,
// flushing to the disk, links, directory listings, the lock of an open file
// and the lease that keeps writers away from one.
//
// A descriptor is an int on every system (on Windows a C runtime
// descriptor over the system's handle), so that stdio streams can be made
// from it. Paths are the program's own text (UTF-8, or the system's code
// page when the text is not valid UTF-8). Every call that fails returns -1
// (or says so in its outcome) with errno set to the POSIX code of the
// failure, so that the callers' messages (strerror) read the same on every
// system. Files are always binary: what is written is what lands on the
// disk, "\n" line ends included.
#ifndef TOVRIK_OS_FILES_H
#define TOVRIK_OS_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// How os_open opens: one of the access modes, and any of the rest.
enum os_open_flag {
  OS_OPEN_READ = 1,
  OS_OPEN_WRITE = 2,
  OS_OPEN_READ_WRITE = 3,
  OS_OPEN_CREATE = 4,      // created when missing (mode 0666 less the umask on POSIX)
  OS_OPEN_EXCLUSIVE = 8,   // with OS_OPEN_CREATE: fails with EEXIST when the name exists,
                           // a link among them, which is never followed
  OS_OPEN_TRUNCATE = 16,   // emptied
  OS_OPEN_APPEND = 32,     // every write goes to the end of the file
  OS_OPEN_NO_FOLLOW = 64,  // a symbolic link (a reparse point) at the name fails (ELOOP)
  OS_OPEN_NON_BLOCK = 128  // the open itself never waits (a FIFO without its other end)
};

// A descriptor for path, or -1 with errno set. A directory opened for
// writing fails with EISDIR. The descriptor goes to no child program.
int os_open(const char *path, int flags);

// The calls of an open descriptor, as POSIX's close, read, write, pread,
// pwrite, dup and fsync (fsync: the file's data on the disk). Byte counts
// are -1 on failure.
int os_close(int fd);
long long os_read(int fd, void *buffer, size_t size);
long long os_write(int fd, const void *buffer, size_t size);
long long os_pread(int fd, void *buffer, size_t size, long long offset);
long long os_pwrite(int fd, const void *buffer, size_t size, long long offset);
int os_dup(int fd);
int os_fsync(int fd);

// Moves the descriptor's position to offset bytes from the start: 0, or -1.
int os_seek(int fd, long long offset);

// Cuts or extends the file to length bytes: 0, or -1.
int os_truncate(int fd, long long length);

// Makes the reads and writes of a descriptor opened with OS_OPEN_NON_BLOCK
// wait again as usual: 0, or -1.
int os_set_blocking(int fd);

// A stdio stream over fd ("r", "w", "a", with an optional "+"), always in
// binary mode; NULL with errno set, fd then still open.
FILE *os_fdopen(int fd, const char *mode);

// A stream's position in 64 bits from the start (fseeko, ftello; their
// names differ between the C libraries): 0, or -1 with errno set.
int os_stream_seek(FILE *stream, long long offset);
long long os_stream_tell(FILE *stream);

// What a name or a descriptor is.
enum os_file_type { OS_FILE_REGULAR, OS_FILE_DIRECTORY, OS_FILE_LINK, OS_FILE_OTHER };

struct os_file_info {
  uint64_t device;   // the file system that holds it
  uint64_t file_id;  // the file within it (an inode, a file index)
  long long size;
  long long modified_ns;  // the last write, in nanoseconds since the epoch of the system
  os_file_type type;
};

// The file open at fd: 0, or -1 with errno set.
int os_stat_fd(int fd, os_file_info *info);

// The file path names, through symbolic links when follow is 1, else the
// link itself (OS_FILE_LINK): 0, or -1 with errno set (ENOENT: no such name).
int os_stat_path(const char *path, int follow, os_file_info *info);

// Whether the two are one file (device and file id).
int os_same_file(const os_file_info *a, const os_file_info *b);

// Renames from to to, in one step that replaces a file at to, as POSIX
// rename does, even while someone has that file open: 0, or -1.
int os_rename(const char *from, const char *to);

// Removes a name that is not a directory (a link itself, never what it
// names): 0, or -1.
int os_unlink(const char *path);

// Removes a name as C's remove does: a file, a link or an empty directory.
int os_remove(const char *path);

// A second name new_path for the file existing names: 0, or -1 (EEXIST
// when new_path exists; EPERM, ENOSYS or another code where the file
// system has no hard links).
int os_link(const char *existing, const char *new_path);

// The target of the symbolic link path, at most size - 1 bytes with a NUL
// after them: its length, or -1 (EINVAL: path is no link; Windows follows
// no link by hand, and says that of every name that exists).
long long os_readlink(const char *path, char *target, size_t size);

// The length of path's directory part, its last separator included (0 for
// a name without one): what stands before a name placed beside path.
int os_directory_length(const char *path);

// Flushes the directory that holds path (".", for a name without a
// directory part) to the disk through flush(fd) (os_fsync when NULL), so
// that a rename, creation or removal of a name in it survives a power loss:
// 0, or -1 with errno set. Windows needs no such flush: the rename is
// written through, and this is 0 without calling flush.
int os_sync_directory(const char *path, int (*flush)(int fd));

// A listing of a directory's names, "." and ".." among them on POSIX.
struct os_directory;

// NULL with errno set when the directory cannot be read.
os_directory *os_directory_open(const char *path);

// The next name (valid until the next call), or NULL at the end.
const char *os_directory_next(os_directory *directory);

void os_directory_close(os_directory *directory);

// How taking the lock of an open file ended.
enum os_lock_end {
  OS_LOCK_TAKEN,  // held until the descriptor is closed or the process ends
  OS_LOCK_BUSY,   // another open file of it holds the lock
  OS_LOCK_FAILED  // the file cannot be locked; errno says why
};

// The exclusive lock of the file open at fd, without waiting for it. It
// keeps no one from reading or writing the file's bytes.
os_lock_end os_lock_exclusive(int fd);

// How taking the lease of an open file ended.
enum os_lease_end {
  OS_LEASE_HELD,         // no one has the file open for writing, and no one can open it so
  OS_LEASE_WRITER_OPEN,  // someone has it open for writing: try again later
  OS_LEASE_UNSUPPORTED   // no lease for this file (a network file system, another user's)
};

// A read lease on the file open at fd (for reading only): the file is open
// for writing nowhere, and stays so while the lease is held. On Linux a
// read lease (F_SETLEASE), which an open for writing breaks, held off by the
// kernel until the lease is let go; on Windows a second open of the file
// that shares it with readers only, so that an open for writing fails.
os_lease_end os_lease_take(int fd);

// Whether the lease is still held with no open for writing waiting for it.
int os_lease_intact(int fd);

// Lets the lease go, before fd is closed.
void os_lease_release(int fd);

#endif
