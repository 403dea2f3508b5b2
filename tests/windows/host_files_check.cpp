// The program's own file code on the Win32 side of the layer, run under
// Windows or Wine in an empty folder: replacement, results appended in
// binary, the regular-file check, the work-file rewrite (with a reader that
// shares deletion, and one that does not), the merge of worktodo.add (also
// while a writer keeps it open), the clients' locks and the instance lock.
// It prints one line per check and exits 1 on any failure. Built and run
// from the tree's root:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I. -static
//     tests/windows/host_files_check.cpp host/files/replace_file.cpp
//     host/files/regular_file.cpp host/files/work_lock.cpp host/files/workfile_write.cpp
//     host/files/workfile_line.cpp host/files/work_add.cpp host/files/file_lease.cpp
//     host/driver/instance_lock.cpp host/common/timer.cpp platform/os_files_win32.cpp
//     platform/os_process_win32.cpp -o host_files_check.exe
//   (cd "$(mktemp -d)" && WINEDEBUG=-all wine "$OLDPWD/host_files_check.exe")
// The stop requests are stood in for here, so that a wait can be ended.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include "host/driver/instance_lock.h"
#include "host/files/regular_file.h"
#include "host/files/replace_file.h"
#include "host/files/work_add.h"
#include "host/files/work_lock.h"
#include "host/files/workfile_write.h"
#include "platform/os_files.h"
#include "platform/os_process.h"
#include "tests/windows/check.h"
static int stop_now = 0;
int stop_requested(void) { return stop_now; }
void stop_hold_begin(void) {}
void stop_hold_end(void) {}
static std::string slurp(const char *name) {
  FILE *f = fopen(name, "rb");
  if (!f) return "(missing)";
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}
static void put(const char *name, const char *text) {
  FILE *f = fopen(name, "wb");
  fputs(text, f);
  fclose(f);
}
int main() {
  const char *names[] = {"ckp",
                         "ckp.new",
                         "worktodo.txt",
                         "worktodo.add",
                         "__worktodo__.tmp",
                         "tovrik.lock",
                         "worktodo.txt.lck",
                         "res.txt",
                         "__worktodo__.add",
                         "__worktodo__.merge",
                         "__worktodo__.underway"};
  for (const char *n : names) os_remove(n);
  CHECK(replace_in_place(replace_file("ckp", "ckp.new", "one\ntwo\n", 8)));
  CHECK(slurp("ckp") == "one\ntwo\n");
  CHECK(replace_in_place(replace_file("ckp", "ckp.new", "three\n", 6)) &&
        slurp("ckp") == "three\n");
  CHECK(slurp("ckp.new") == "(missing)");
  FILE *r = open_regular("res.txt", "a");
  CHECK(r != NULL);
  fprintf(r, "line\n");
  fclose(r);
  r = open_regular("res.txt", "a");
  fprintf(r, "next\n");
  fclose(r);
  CHECK(slurp("res.txt") == "line\nnext\n");
  CHECK(open_regular(".", "r") == NULL && errno == EISDIR);
  CHECK(open_regular("NUL", "r") == NULL && errno == ENXIO);
  CHECK(open_regular("nothere", "r") == NULL && errno == ENOENT);
  // The rewrite keeps CRLF lines as they stand and writes its own with \n.
  put("worktodo.txt", "Factor=AAAA,1000003,60,64\r\nFactor=1000033,60,61\r\n");
  CHECK(modify_assignment("worktodo.txt", "AAAA", 1000003, 60, 64, 61) == MODIFY_DONE);
  CHECK(slurp("worktodo.txt") == "Factor=AAAA,1000003,61,64\r\nFactor=1000033,60,61\r\n");
  // With a reader of the work file open meanwhile.
  // A reader that does not share deletion (the C runtime's fopen) keeps
  // Windows from renaming over the file; one that does, does not.
  FILE *reader = fopen("worktodo.txt", "rb");
  CHECK(clear_assignment("worktodo.txt", "AAAA", 1000003, 61, 64) == MODIFY_CANT_RENAME);
  if (reader) fclose(reader);
  CHECK(slurp("__worktodo__.tmp") == "(missing)");
  int sharing = os_open("worktodo.txt", OS_OPEN_READ);
  CHECK(clear_assignment("worktodo.txt", "AAAA", 1000003, 61, 64) == MODIFY_DONE);
  char old[8] = {0};
  CHECK(os_read(sharing, old, 7) == 7 && strcmp(old, "Factor=") == 0);
  os_close(sharing);
  CHECK(slurp("worktodo.txt") == "Factor=1000033,60,61\r\n");
  // worktodo.add merged in.
  put("worktodo.add", "Factor=1000037,60,61\r\nFactor=1000039,60,61");
  CHECK(merge_work_add("worktodo.txt") == WORK_ADD_DONE);
  CHECK(slurp("worktodo.txt") ==
        "Factor=1000033,60,61\r\nFactor=1000037,60,61\r\nFactor=1000039,60,61\n");
  CHECK(slurp("worktodo.add") == "(missing)" && slurp("__worktodo__.add") == "(missing)" &&
        slurp("__worktodo__.merge") == "(missing)");
  // A writer that keeps worktodo.add open holds the merge off.
  put("worktodo.add", "Factor=1000081,60,61\n");
  FILE *writer = fopen("worktodo.add", "ab");
  stop_now = 1;
  CHECK(merge_work_add("worktodo.txt") == WORK_ADD_STOPPED);
  stop_now = 0;
  fclose(writer);
  CHECK(slurp("worktodo.add") == "Factor=1000081,60,61\n");
  CHECK(merge_work_add("worktodo.txt") == WORK_ADD_DONE);
  CHECK(slurp("worktodo.txt") ==
        "Factor=1000033,60,61\r\nFactor=1000037,60,61\r\nFactor=1000039,60,61\nFactor=1000081,60,"
        "61\n");
  // The client's lock.
  work_lock lock;
  CHECK(work_lock_take("worktodo.txt", &lock) == WORK_LOCK_HELD);
  char owner[32];
  snprintf(owner, sizeof owner, "tovrik %d\n", os_process_id());
  CHECK(slurp("worktodo.txt.lck") == owner);
  work_lock_release(&lock);
  CHECK(slurp("worktodo.txt.lck") == "(missing)");
  // A lock of an ended tovrik is removed.
  put("worktodo.txt.lck", "tovrik 999999\n");
  work_lock_clear_ended("worktodo.txt");
  CHECK(slurp("worktodo.txt.lck") == "(missing)");
  // The instance lock, twice.
  int holder = -1;
  CHECK(take_instance_lock("tovrik.lock", &holder) == INSTANCE_LOCK_TAKEN);
  char pid[16];
  snprintf(pid, sizeof pid, "%d\n", os_process_id());
  CHECK(slurp("tovrik.lock") == pid);
  CHECK(take_instance_lock("tovrik.lock", &holder) == INSTANCE_LOCK_BUSY &&
        holder == os_process_id());
  printf("%d failures\n", failures);
  return failures != 0;
}
