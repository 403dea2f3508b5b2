#include "platform/os_files.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif
// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS (Windows 10 1709 and
// later), which the headers declare only for builds that require it.
#define RENAME_INFO_EX_CLASS ((FILE_INFO_BY_HANDLE_CLASS)22)

// Every handle shares the file with every other open, deletion and rename
// included, as a POSIX file is shared: the work file is renamed over while
// a reader has it open. Only the lease shares less.
#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)

// The POSIX code of a system error, so that strerror reads as on POSIX.
static int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return ENOSYS;
    default: return EIO;
  }
}

static void set_errno_from(DWORD error) { errno = errno_of(error); }

// The path as the system's wide text: UTF-8 where it is valid UTF-8, else
// the system's code page.
static bool widen(const char *path, std::wstring *wide) {
  UINT page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int length = MultiByteToWideChar(page, flags, path, -1, NULL, 0);
  if (length == 0) {
    page = CP_ACP;
    flags = 0;
    length = MultiByteToWideChar(page, flags, path, -1, NULL, 0);
  }
  if (length == 0) {
    errno = EINVAL;
    return false;
  }
  wide->assign((size_t)length, L'\0');
  MultiByteToWideChar(page, flags, path, -1, &(*wide)[0], length);
  return true;
}

static HANDLE handle_of(int fd) { return (HANDLE)_get_osfhandle(fd); }

static bool is_directory(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int os_open(const char *path, int flags) {
  std::wstring wide;
  if (!widen(path, &wide)) return -1;
  const bool writes = (flags & OS_OPEN_WRITE) != 0;
  DWORD access = 0;
  if (flags & OS_OPEN_READ) access |= GENERIC_READ;
  // Append only: the system puts every write at the end, whoever else
  // writes the file meanwhile.
  if (writes) {
    access |= (flags & OS_OPEN_APPEND) ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) : GENERIC_WRITE;
  }
  const bool create = (flags & OS_OPEN_CREATE) != 0;
  const bool exclusive = create && (flags & OS_OPEN_EXCLUSIVE) != 0;
  const bool truncate = (flags & OS_OPEN_TRUNCATE) != 0;
  DWORD disposition = exclusive            ? CREATE_NEW
                      : create && truncate ? CREATE_ALWAYS
                      : create             ? OPEN_ALWAYS
                      : truncate           ? TRUNCATE_EXISTING
                                           : OPEN_EXISTING;
  // A new file is never made through a reparse point at its name, and a
  // no-follow open opens the reparse point itself, to refuse it below.
  const bool no_follow = exclusive || (flags & OS_OPEN_NO_FOLLOW) != 0;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(wide.c_str(), access, SHARE_ALL, NULL, disposition, attributes, NULL);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED || !is_directory(wide.c_str())) {
      set_errno_from(error);
      return -1;
    }
    // A directory: refused for writing, as POSIX does; opened for reading,
    // so that the caller sees what it is.
    if (writes || truncate) {
      errno = EISDIR;
      return -1;
    }
    handle = CreateFileW(wide.c_str(), access, SHARE_ALL, NULL, OPEN_EXISTING,
                         attributes | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
      set_errno_from(GetLastError());
      return -1;
    }
  }
  if ((flags & OS_OPEN_NO_FOLLOW) != 0 && !exclusive) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(handle);
      errno = ELOOP;
      return -1;
    }
  }
  int crt_flags = _O_BINARY | ((flags & OS_OPEN_APPEND) ? _O_APPEND : 0) | (writes ? 0 : _O_RDONLY);
  int fd = _open_osfhandle((intptr_t)handle, crt_flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

int os_close(int fd) { return _close(fd); }

static unsigned int clamp_size(size_t size) {
  return size > (size_t)INT_MAX ? (unsigned int)INT_MAX : (unsigned int)size;
}

long long os_read(int fd, void *buffer, size_t size) { return _read(fd, buffer, clamp_size(size)); }

long long os_write(int fd, const void *buffer, size_t size) {
  return _write(fd, buffer, clamp_size(size));
}

static OVERLAPPED at_offset(long long offset) {
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof overlapped);
  overlapped.Offset = (DWORD)((unsigned long long)offset & 0xFFFFFFFFu);
  overlapped.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
  return overlapped;
}

long long os_pread(int fd, void *buffer, size_t size, long long offset) {
  OVERLAPPED overlapped = at_offset(offset);
  DWORD done = 0;
  if (!ReadFile(handle_of(fd), buffer, clamp_size(size), &done, &overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    set_errno_from(error);
    return -1;
  }
  return done;
}

long long os_pwrite(int fd, const void *buffer, size_t size, long long offset) {
  OVERLAPPED overlapped = at_offset(offset);
  DWORD done = 0;
  if (!WriteFile(handle_of(fd), buffer, clamp_size(size), &done, &overlapped)) {
    set_errno_from(GetLastError());
    return -1;
  }
  return done;
}

int os_dup(int fd) { return _dup(fd); }

int os_fsync(int fd) {
  HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (!FlushFileBuffers(handle)) {
    set_errno_from(GetLastError());
    return -1;
  }
  return 0;
}

int os_seek(int fd, long long offset) { return _lseeki64(fd, offset, SEEK_SET) == offset ? 0 : -1; }

int os_truncate(int fd, long long length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
    set_errno_from(GetLastError());
    return -1;
  }
  return 0;
}

// A Windows open never waits for the other end of anything.
int os_set_blocking(int fd) {
  (void)fd;
  return 0;
}

FILE *os_fdopen(int fd, const char *mode) {
  char binary[8];
  size_t length = strlen(mode);
  if (length + 2 > sizeof binary) {
    errno = EINVAL;
    return NULL;
  }
  memcpy(binary, mode, length + 1);
  if (strchr(mode, 'b') == NULL) memcpy(binary + length, "b", 2);
  return _fdopen(fd, binary);
}

int os_stream_seek(FILE *stream, long long offset) { return _fseeki64(stream, offset, SEEK_SET); }

long long os_stream_tell(FILE *stream) { return _ftelli64(stream); }

// 100-nanosecond ticks of a FILETIME, from 1601, as nanoseconds from 1970.
static long long unix_ns(FILETIME time) {
  unsigned long long ticks =
      ((unsigned long long)time.dwHighDateTime << 32) | (unsigned long long)time.dwLowDateTime;
  return ((long long)ticks - 116444736000000000LL) * 100LL;
}

static int info_of_handle(HANDLE handle, os_file_info *info) {
  memset(info, 0, sizeof *info);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // A console, a pipe, a device: nothing of a file on a disk.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    info->type = OS_FILE_OTHER;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION from;
  if (!GetFileInformationByHandle(handle, &from)) {
    set_errno_from(GetLastError());
    return -1;
  }
  info->device = from.dwVolumeSerialNumber;
  info->file_id = ((uint64_t)from.nFileIndexHigh << 32) | from.nFileIndexLow;
  info->size = (long long)(((uint64_t)from.nFileSizeHigh << 32) | from.nFileSizeLow);
  info->modified_ns = unix_ns(from.ftLastWriteTime);
  info->type = (from.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? OS_FILE_LINK
               : (from.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? OS_FILE_DIRECTORY
                                                                      : OS_FILE_REGULAR;
  return 0;
}

int os_stat_fd(int fd, os_file_info *info) { return info_of_handle(handle_of(fd), info); }

int os_stat_path(const char *path, int follow, os_file_info *info) {
  std::wstring wide;
  if (!widen(path, &wide)) return -1;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, OPEN_EXISTING, flags, NULL);
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_from(GetLastError());
    return -1;
  }
  int result = info_of_handle(handle, info);
  int saved = errno;
  CloseHandle(handle);
  errno = saved;
  return result;
}

int os_same_file(const os_file_info *a, const os_file_info *b) {
  return a->device == b->device && a->file_id == b->file_id;
}

// The rename as POSIX makes it, over a target that someone has open (the
// system's own since Windows 10); the name from is open for it meanwhile.
static bool rename_posix_way(const std::wstring &from, const std::wstring &to) {
  HANDLE handle = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // FILE_RENAME_INFO with its flags in place of ReplaceIfExists.
  size_t name_bytes = (to.size() - 1) * sizeof(wchar_t);
  size_t size = sizeof(FILE_RENAME_INFO) + name_bytes;
  FILE_RENAME_INFO *rename_info = (FILE_RENAME_INFO *)calloc(1, size);
  bool done = false;
  if (rename_info != NULL) {
    DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    memcpy(rename_info, &flags, sizeof flags);
    rename_info->RootDirectory = NULL;
    rename_info->FileNameLength = (DWORD)name_bytes;
    memcpy(rename_info->FileName, to.c_str(), name_bytes);
    done = SetFileInformationByHandle(handle, RENAME_INFO_EX_CLASS, rename_info, (DWORD)size) != 0;
    free(rename_info);
  }
  CloseHandle(handle);
  return done;
}

// Where the system has no rename of that kind (before Windows 10 1709, or
// a file system without it), the open target is renamed aside first, which
// an open file that shares deletion allows, then from takes its name and
// the aside name is removed: whoever has the old file open reads it on, as
// on POSIX. Between the two renames the name is missing; a crash then
// leaves the old file under "<to>.<process id>.old", where it is found by
// hand.
static bool rename_through_aside(const std::wstring &from, const std::wstring &to) {
  wchar_t suffix[32];
  _snwprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lu.old", GetCurrentProcessId());
  suffix[sizeof suffix / sizeof suffix[0] - 1] = L'\0';
  std::wstring aside = to.substr(0, to.size() - 1) + suffix;
  if (!MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return false;
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    SetLastError(error);
    return false;
  }
  DeleteFileW(aside.c_str());
  return true;
}

int os_rename(const char *from, const char *to) {
  std::wstring wide_from, wide_to;
  if (!widen(from, &wide_from) || !widen(to, &wide_to)) return -1;
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    if (is_directory(wide_to.c_str()) && !is_directory(wide_from.c_str())) {
      errno = EISDIR;
      return -1;
    }
    // A target open elsewhere, which the classic rename does not replace.
    if (rename_posix_way(wide_from, wide_to)) return 0;
    if (rename_through_aside(wide_from, wide_to)) return 0;
  }
  set_errno_from(error);
  return -1;
}

int os_unlink(const char *path) {
  std::wstring wide;
  if (!widen(path, &wide)) return -1;
  if (DeleteFileW(wide.c_str())) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && is_directory(wide.c_str())) {
    errno = EISDIR;
    return -1;
  }
  set_errno_from(error);
  return -1;
}

int os_remove(const char *path) {
  std::wstring wide;
  if (!widen(path, &wide)) return -1;
  if (DeleteFileW(wide.c_str())) return 0;
  DWORD error = GetLastError();
  if (is_directory(wide.c_str())) {
    if (RemoveDirectoryW(wide.c_str())) return 0;
    error = GetLastError();
  }
  set_errno_from(error);
  return -1;
}

int os_link(const char *existing, const char *new_path) {
  std::wstring wide_existing, wide_new;
  if (!widen(existing, &wide_existing) || !widen(new_path, &wide_new)) return -1;
  if (CreateHardLinkW(wide_new.c_str(), wide_existing.c_str(), NULL)) return 0;
  set_errno_from(GetLastError());
  return -1;
}

long long os_readlink(const char *path, char *target, size_t size) {
  (void)target;
  (void)size;
  std::wstring wide;
  if (!widen(path, &wide)) return -1;
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    set_errno_from(GetLastError());
    return -1;
  }
  errno = EINVAL;
  return -1;
}

int os_directory_length(const char *path) {
  int length = 0;
  for (int i = 0; path[i] != '\0'; i++) {
    if (path[i] == '/' || path[i] == '\\') length = i + 1;
  }
  // "C:name" names a file in the drive's current directory.
  if (length == 0 && path[0] != '\0' && path[1] == ':') length = 2;
  return length;
}

// Renames are written through (MOVEFILE_WRITE_THROUGH): nothing is left
// to flush in the directory.
int os_sync_directory(const char *path, int (*flush)(int fd)) {
  (void)path;
  (void)flush;
  return 0;
}

struct os_directory {
  HANDLE find;
  WIN32_FIND_DATAW data;
  bool pending;  // data holds a name not yet given out
  char name[MAX_PATH * 4 + 1];
};

os_directory *os_directory_open(const char *path) {
  std::wstring pattern;
  if (!widen(path, &pattern)) return NULL;
  pattern.pop_back();
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  os_directory *directory = (os_directory *)calloc(1, sizeof *directory);
  if (directory == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  directory->find = FindFirstFileW(pattern.c_str(), &directory->data);
  if (directory->find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A directory with no name in it at all (the root of an empty drive).
    if (error == ERROR_FILE_NOT_FOUND) return directory;
    free(directory);
    set_errno_from(error);
    return NULL;
  }
  directory->pending = true;
  return directory;
}

const char *os_directory_next(os_directory *directory) {
  for (;;) {
    if (!directory->pending) {
      if (directory->find == INVALID_HANDLE_VALUE ||
          !FindNextFileW(directory->find, &directory->data)) {
        return NULL;
      }
    }
    directory->pending = false;
    if (WideCharToMultiByte(CP_UTF8, 0, directory->data.cFileName, -1, directory->name,
                            (int)sizeof directory->name, NULL, NULL) > 0) {
      return directory->name;
    }
  }
}

void os_directory_close(os_directory *directory) {
  if (directory->find != INVALID_HANDLE_VALUE) FindClose(directory->find);
  free(directory);
}

// Windows locks keep other handles from reading and writing the bytes
// locked: the lock takes one byte far past any content, so that the file's
// own bytes (the holder's process id) stay readable to the one refused.
#define LOCK_OFFSET_HIGH 0x40000000u

os_lock_end os_lock_exclusive(int fd) {
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof overlapped);
  overlapped.OffsetHigh = LOCK_OFFSET_HIGH;
  if (LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &overlapped)) {
    return OS_LOCK_TAKEN;
  }
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return OS_LOCK_BUSY;
  set_errno_from(error);
  return OS_LOCK_FAILED;
}

// A lease is a second handle of the file that shares it with readers (and
// with its rename and removal) only: it cannot be made while a handle for
// writing exists, and while it exists no handle for writing can be made.
// The leases held, by the descriptor they were taken on.
#define LEASES_MAX 8
static struct {
  int fd;
  HANDLE handle;
} leases[LEASES_MAX];
static int leases_used = 0;

static int lease_index(int fd) {
  for (int i = 0; i < leases_used; i++) {
    if (leases[i].fd == fd) return i;
  }
  return -1;
}

os_lease_end os_lease_take(int fd) {
  if (lease_index(fd) >= 0) return OS_LEASE_HELD;
  if (leases_used == LEASES_MAX) {
    errno = ENOLCK;
    return OS_LEASE_UNSUPPORTED;
  }
  HANDLE lease = ReOpenFile(handle_of(fd), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  if (lease == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    set_errno_from(error);
    return error == ERROR_SHARING_VIOLATION ? OS_LEASE_WRITER_OPEN : OS_LEASE_UNSUPPORTED;
  }
  leases[leases_used].fd = fd;
  leases[leases_used].handle = lease;
  leases_used++;
  return OS_LEASE_HELD;
}

// No open for writing gets past the lease: it is intact while it is held.
int os_lease_intact(int fd) { return lease_index(fd) >= 0; }

void os_lease_release(int fd) {
  int i = lease_index(fd);
  if (i < 0) return;
  CloseHandle(leases[i].handle);
  leases[i] = leases[--leases_used];
}
