// The Win32 side of the file system's layer, run under Windows or Wine:
// create, rename over a file that a reader has open, identity, links, the
// lock held twice, the lease against a writer, directories and listings,
// UTF-8 names and devices. It prints one line per check and exits 1 on any
// failure. Built and run from the tree's root:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I. -static
//     tests/windows/os_files_check.cpp platform/os_files_win32.cpp
//     platform/os_process_win32.cpp -o os_files_check.exe
//   (cd "$(mktemp -d)" && WINEDEBUG=-all wine "$OLDPWD/os_files_check.exe")
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include "platform/os_files.h"
#include "platform/os_process.h"
#include "tests/windows/check.h"

int main() {
  os_remove("a.txt");
  os_remove("b.txt");
  os_remove("l.txt");
  os_remove("lock");
  os_remove("d");
  int fd = os_open("a.txt", OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE);
  CHECK(fd >= 0);
  CHECK(os_write(fd, "one\n", 4) == 4);
  CHECK(os_fsync(fd) == 0);
  os_file_info a;
  CHECK(os_stat_fd(fd, &a) == 0 && a.type == OS_FILE_REGULAR && a.size == 4);
  CHECK(os_close(fd) == 0);
  CHECK(os_open("a.txt", OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE) < 0 &&
        errno == EEXIST);
  FILE *f = os_fdopen(os_open("b.txt", OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_TRUNCATE), "w");
  CHECK(f != NULL);
  fprintf(f, "two\nlines\n");
  fclose(f);
  os_file_info b;
  CHECK(os_stat_path("b.txt", 1, &b) == 0 && b.size == 10);  // binary: no \r
  CHECK(!os_same_file(&a, &b));
  // reader open while replacing
  int reader = os_open("a.txt", OS_OPEN_READ);
  CHECK(reader >= 0);
  CHECK(os_rename("b.txt", "a.txt") == 0);
  os_file_info now;
  CHECK(os_stat_path("a.txt", 1, &now) == 0 && os_same_file(&now, &b) && now.size == 10);
  char buf[16] = {0};
  CHECK(os_pread(reader, buf, 4, 0) == 4 && memcmp(buf, "one\n", 4) == 0);
  os_close(reader);
  CHECK(os_stat_path("b.txt", 0, &now) != 0 && errno == ENOENT);
  // link
  CHECK(os_link("a.txt", "l.txt") == 0);
  os_file_info l;
  CHECK(os_stat_path("l.txt", 0, &l) == 0 && os_same_file(&l, &now));
  CHECK(os_link("a.txt", "l.txt") != 0 && errno == EEXIST);
  char target[64];
  CHECK(os_readlink("a.txt", target, sizeof target) < 0 && errno == EINVAL);
  CHECK(os_readlink("nothere", target, sizeof target) < 0 && errno == ENOENT);
  CHECK(os_unlink("l.txt") == 0);
  // lock twice
  int l1 = os_open("lock", OS_OPEN_READ_WRITE | OS_OPEN_CREATE | OS_OPEN_NO_FOLLOW);
  int l2 = os_open("lock", OS_OPEN_READ_WRITE | OS_OPEN_CREATE | OS_OPEN_NO_FOLLOW);
  CHECK(l1 >= 0 && l2 >= 0);
  CHECK(os_lock_exclusive(l1) == OS_LOCK_TAKEN);
  CHECK(os_truncate(l1, 0) == 0 && os_pwrite(l1, "123\n", 4, 0) == 4);
  CHECK(os_lock_exclusive(l2) == OS_LOCK_BUSY);
  CHECK(os_pread(l2, buf, 8, 0) == 4 && memcmp(buf, "123\n", 4) == 0);
  os_close(l1);
  CHECK(os_lock_exclusive(l2) == OS_LOCK_TAKEN);
  os_close(l2);
  // lease
  int w = os_open("a.txt", OS_OPEN_WRITE | OS_OPEN_APPEND);
  int r = os_open("a.txt", OS_OPEN_READ | OS_OPEN_NON_BLOCK);
  CHECK(os_lease_take(r) == OS_LEASE_WRITER_OPEN);
  os_close(w);
  CHECK(os_lease_take(r) == OS_LEASE_HELD);
  CHECK(os_lease_intact(r));
  CHECK(os_open("a.txt", OS_OPEN_WRITE | OS_OPEN_APPEND) < 0);
  int r2 = os_open("a.txt", OS_OPEN_READ);
  CHECK(r2 >= 0);
  os_close(r2);
  CHECK(os_rename("a.txt", "taken.txt") == 0);
  os_lease_release(r);
  w = os_open("taken.txt", OS_OPEN_WRITE | OS_OPEN_APPEND);
  CHECK(w >= 0);
  CHECK(os_write(w, "x\n", 2) == 2);
  os_close(w);
  os_file_info t;
  CHECK(os_stat_path("taken.txt", 1, &t) == 0 && t.size == 12);
  os_close(r);
  CHECK(os_rename("taken.txt", "a.txt") == 0);
  // directory
  CHECK(os_open(".", OS_OPEN_WRITE) < 0 && errno == EISDIR);
  int dfd = os_open(".", OS_OPEN_READ);
  os_file_info di;
  CHECK(dfd >= 0 && os_stat_fd(dfd, &di) == 0 && di.type == OS_FILE_DIRECTORY);
  if (dfd >= 0) os_close(dfd);
  CHECK(os_unlink(".") != 0);
  os_directory *dir = os_directory_open(".");
  CHECK(dir != NULL);
  int found_a = 0, found_lock = 0;
  for (const char *name; dir && (name = os_directory_next(dir)) != NULL;) {
    found_a |= strcmp(name, "a.txt") == 0;
    found_lock |= strcmp(name, "lock") == 0;
  }
  if (dir) os_directory_close(dir);
  CHECK(found_a && found_lock);
  CHECK(os_directory_open("nothere") == NULL && errno == ENOENT);
  CHECK(os_directory_length("x/y\\z") == 4 && os_directory_length("C:z") == 2 &&
        os_directory_length("z") == 0);
  CHECK(os_sync_directory("a.txt", NULL) == 0);
  // utf-8 name
  int u = os_open("\xc3\xa4.txt", OS_OPEN_WRITE | OS_OPEN_CREATE);
  CHECK(u >= 0);
  os_close(u);
  CHECK(os_stat_path("\xc3\xa4.txt", 1, &now) == 0);
  CHECK(os_remove("\xc3\xa4.txt") == 0);
  // append with fdopen "a"
  f = os_fdopen(os_open("a.txt", OS_OPEN_WRITE | OS_OPEN_APPEND | OS_OPEN_CREATE), "a");
  fprintf(f, "end\n");
  fclose(f);
  CHECK(os_stat_path("a.txt", 1, &now) == 0 && now.size == 16);
  // NUL device
  int n = os_open("NUL", OS_OPEN_READ);
  os_file_info ni;
  CHECK(n >= 0 && os_stat_fd(n, &ni) == 0 && ni.type == OS_FILE_OTHER);
  if (n >= 0) os_close(n);
  CHECK(os_remove("a.txt") == 0 && os_remove("lock") == 0);
  printf("%d failures\n", failures);
  return failures != 0;
}
