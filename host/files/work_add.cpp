// Adding worktodo.add to the work file, safe against a kill at any moment.
//
// Four names take part, beside the work file W: worktodo.add (A), the taken
// file T (A under a name of tovrik's own), the merged file M, which becomes
// the new W, and the underway file U beside T. The steps:
//
//   1. M is created, empty.
//   2. A is renamed to T. A client that appends now starts a new A.
//   3. M is filled with W's bytes and then T's, and flushed to the disk.
//   4. U is created, empty (unless it is there).
//   5. M is renamed over W: one atomic step puts T's lines into W and
//      removes the name M.
//   6. T is removed.
//   7. U is removed.
//
// Every creation, rename and removal is flushed to the directory before the
// next step. What a start finds tells how far a killed merge got:
//
//   T and M    killed after step 2 and before step 5: W lacks T's lines.
//              M is written again from W and T, and the merge goes on at
//              step 3. M is filled in place, never removed and created
//              again, so that its name exists all the time.
//   T and U,   killed after step 5 and before step 6: W has T's lines (only
//   no M       the rename of step 5 removes M while T exists, and U is made
//              before it). T is removed, then U.
//   T alone    no merge made it: someone put it there, or removed M. Its
//              lines are not in W: M is created and the merge goes on at
//              step 3, as for T and M.
//   M, no T    killed after step 1 and before step 2: A is untouched. The
//              merge goes on at step 2 with the M it finds (or removes M
//              when there is no A any more).
//   U, no T    killed after step 6 and before step 7: U is removed.
//   none       nothing was under way.
//
// So each line of A reaches W exactly once: W gains T's lines only at step
// 5, and that same step removes the one sign (M) that would make a later
// start add them again, while U (made before it) tells that T is added.
// A second A is taken only once T is gone, so it never overwrites one not
// yet added. No other tovrik merges meanwhile: there is one per folder, and
// the locks of the work file and of worktodo.add keep out the client
// programs; a writer that appends to W without the lock is handled as in
// modify_assignment (W must be unchanged at the rename, else M is filled
// again; what it wrote to the old W just after the rename is carried over).
//
// A writer may also keep A open and write a line now and then: what it
// writes after step 2 goes into T, and would be lost with it at step 6. So
// A is taken only when no one has it open for writing, and T is read and
// renamed over W under a lease (file_lease.h) that keeps writers from
// opening it: an open that waits for the lease meanwhile lets M be filled
// again once that writer has closed T. Where there are no leases (a network file system, a
// file of another user), A is taken as it is.
#include "host/files/work_add.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "host/common/stop_signal.h"
#include "host/files/file_lease.h"
#include "host/files/replace_file.h"
#include "host/files/work_lock.h"
#include "host/files/workfile_line.h"
#include "host/files/workfile_write.h"
#include "platform/os_files.h"

void (*work_add_step_hook)(int step) = NULL;

#define MERGE_PATH_MAX 4200
// A client that looked up worktodo.add's name just before it was taken may
// be on its way to open it: a moment for that open to reach the lease, so
// that the lease shows it, before T is renamed over W.
#define TAKEN_SETTLE_US 200

// The failure reported last, by its text and the file that holds the
// lines: the same one is not reported again, until a merge succeeds.
static struct {
  char text[5 * MERGE_PATH_MAX + 256];
  uint64_t device;
  uint64_t file_id;
} last_warning;

struct merge_paths {
  char work[MERGE_PATH_MAX];    // the work file as named
  char target[MERGE_PATH_MAX];  // the file it names, links followed
  char add[MERGE_PATH_MAX];
  char taken[MERGE_PATH_MAX];
  char merged[MERGE_PATH_MAX];
  char underway[MERGE_PATH_MAX];
};

// The taken file, open for reading: every read of T goes through it, since
// an open of T by its name would wait for this process's own lease.
struct taken_file {
  int fd;
  int leased;     // 1 while the lease is held
  int announced;  // the wait for a writer was reported
};

static int beside(char *out, const char *path, const char *name) {
  return (size_t)snprintf(out, MERGE_PATH_MAX, "%.*s%s", os_directory_length(path), path, name) <
         MERGE_PATH_MAX;
}

// The names beside the work file as named; the merged file's needs the
// work file's target, see target_paths.
static int name_paths(const char *workfile, merge_paths *p) {
  return (size_t)snprintf(p->work, sizeof p->work, "%s", workfile) < sizeof p->work &&
         beside(p->add, workfile, WORK_ADD_FILE) &&
         beside(p->taken, workfile, WORK_ADD_TAKEN_FILE) &&
         beside(p->underway, workfile, WORK_ADD_UNDERWAY_FILE);
}

// A work file that does not exist yet is created by the merge.
static const char *target_paths(merge_paths *p) {
  os_file_info info;
  if (os_stat_path(p->work, 0, &info) != 0) {
    if (errno != ENOENT) return strerror(errno);
    snprintf(p->target, sizeof p->target, "%s", p->work);
  } else if (work_resolve_links(p->work, p->target, sizeof p->target) != 0) {
    return "a link that leads to no file";
  }
  if (!beside(p->merged, p->target, WORK_ADD_MERGED_FILE)) return strerror(ENAMETOOLONG);
  return NULL;
}

// 1 when the name exists, 0 when it does not, -1 when that cannot be told
// (errno says why): the steps must never take an unknown for "gone".
static int presence(const char *path) {
  os_file_info info;
  if (os_stat_path(path, 0, &info) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

static void step_done(int step) {
  if (work_add_step_hook != NULL) work_add_step_hook(step);
}

// Opens a regular file for reading without blocking on a FIFO; -1 with
// *reason set for anything else.
static int open_regular(const char *path, os_file_info *info, const char **reason) {
  int fd = os_open(path, OS_OPEN_READ | OS_OPEN_NON_BLOCK);
  if (fd < 0) {
    *reason = strerror(errno);
    return -1;
  }
  if (os_stat_fd(fd, info) != 0 || info->type != OS_FILE_REGULAR) {
    *reason = "not a regular file";
    os_close(fd);
    return -1;
  }
  return fd;
}

// Opens a regular file for reading without blocking on a FIFO; NULL with
// *reason set for anything else.
static FILE *open_for_reading(const char *path, os_file_info *info, const char **reason) {
  int fd = open_regular(path, info, reason);
  if (fd < 0) return NULL;
  FILE *file = os_fdopen(fd, "r");
  if (file == NULL) {
    *reason = strerror(errno);
    os_close(fd);
  }
  return file;
}

// The taken file from its start, as a stream of its own (the descriptor
// stays open); NULL with *reason set.
static FILE *read_taken(const taken_file *taken, const char **reason) {
  int fd = os_dup(taken->fd);
  if (fd < 0 || os_seek(fd, 0) != 0) {
    *reason = strerror(errno);
    if (fd >= 0) os_close(fd);
    return NULL;
  }
  FILE *file = os_fdopen(fd, "r");
  if (file == NULL) {
    *reason = strerror(errno);
    os_close(fd);
  }
  return file;
}

// Whether the taken file holds no line: nothing, or a byte-order mark only.
static int holds_no_line(const os_file_info *info, FILE *file) {
  if (info->size == 0) return 1;
  if (info->size != WORK_BOM_LENGTH) return 0;
  int bom = work_skip_bom(file);
  rewind(file);
  return bom;
}

// Copies the rest of in to out. *content is set when a byte was copied and
// *last holds the last one; *lines counts the line feeds.
static int copy_bytes(FILE *in, FILE *out, int *content, int *last, int *lines) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
    if (fwrite(buf, 1, n, out) != n) return 0;
    *content = 1;
    *last = (unsigned char)buf[n - 1];
    for (size_t i = 0; i < n; i++) *lines += buf[i] == '\n';
  }
  return !ferror(in);
}

// The work file being read for the merged file: the identity it had, and
// how much of it was copied.
struct work_read {
  FILE *in;  // NULL when there is no work file yet
  os_file_info read_from;
  long long copied;
};

// Step 3: W's bytes, with a line end after its last line, then the lines of
// T, into M in place. *lines counts T's lines. NULL, or why not.
static const char *write_merged(const merge_paths *p, const taken_file *taken_at, work_read *work,
                                int *lines) {
  work->in = NULL;
  work->copied = 0;
  *lines = 0;
  const char *reason = NULL;
  FILE *taken = read_taken(taken_at, &reason);
  if (taken == NULL) return reason;
  int fd =
      os_open(p->merged, OS_OPEN_WRITE | OS_OPEN_TRUNCATE | OS_OPEN_NO_FOLLOW | OS_OPEN_NON_BLOCK);
  os_file_info info;
  if (fd < 0 || os_stat_fd(fd, &info) != 0 || info.type != OS_FILE_REGULAR) {
    reason = fd < 0 ? strerror(errno) : "not a regular file";
    if (fd >= 0) os_close(fd);
    fclose(taken);
    return reason;
  }
  FILE *out = os_fdopen(fd, "w");
  if (out == NULL) {
    os_close(fd);
    fclose(taken);
    return strerror(errno);
  }
  int ok = 1;
  const char *work_reason = NULL;
  work->in = open_for_reading(p->target, &work->read_from, &work_reason);
  if (work->in == NULL && presence(p->target) != 0) {
    reason = work_reason;
    ok = 0;
  }
  if (ok && work->in != NULL) {
    // A byte-order mark alone is no line that needs its end.
    int content = 0, last = 0, work_lines = 0;
    if (work_skip_bom(work->in)) ok = fwrite(WORK_BOM, 1, WORK_BOM_LENGTH, out) == WORK_BOM_LENGTH;
    ok = ok && copy_bytes(work->in, out, &content, &last, &work_lines);
    if (ok && content && last != '\n') ok = putc('\n', out) != EOF;
    work->copied = os_stream_tell(work->in);
  }
  if (ok) {
    int content = 0, last = 0;
    work_skip_bom(taken);
    ok = copy_bytes(taken, out, &content, &last, lines);
    if (ok && content && last != '\n') {
      ok = putc('\n', out) != EOF;
      (*lines)++;
    }
  }
  if (!ok && reason == NULL) reason = errno != 0 ? strerror(errno) : "a read or write failed";
  // M was created at step 1 and is filled in place; it is flushed as a
  // replacement's temporary file is, and its name stays whatever happens.
  replace_outcome sealed = replace_seal(out);
  fclose(taken);
  if (ok && sealed.step != REPLACE_DONE) reason = strerror(sealed.error);
  if (reason != NULL && work->in != NULL) {
    fclose(work->in);
    work->in = NULL;
  }
  return reason;
}

// Whether W is still the file that was copied into M (or still missing).
static int work_unchanged(const merge_paths *p, const work_read *work) {
  os_file_info now;
  if (work->in == NULL) return presence(p->target) == 0;
  return os_stat_path(p->target, 1, &now) == 0 && work->copied == work->read_from.size &&
         work_file_unchanged(&work->read_from, &now);
}

// Creates an empty file at path unless it is there, and flushes its
// directory; NULL, or why not.
static const char *make_marker(const char *path, int step) {
  int fd = os_open(path, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_NO_FOLLOW | OS_OPEN_NON_BLOCK);
  if (fd < 0) return strerror(errno);
  os_close(fd);
  sync_directory_of(path);
  step_done(step);
  return NULL;
}

// Takes the lease on T: no one has it open for writing from now on. 0 when a stop
// was requested meanwhile; without leases, T is read as it is.
static int lease_taken(taken_file *taken, const merge_paths *p) {
  file_lease_end leased = file_lease_take(taken->fd, p->add, &taken->announced);
  taken->leased = leased == FILE_LEASE_HELD;
  return leased != FILE_LEASE_STOPPED;
}

// Whether someone opened T since it was leased: it may have written to it,
// so M is filled again once it has closed T.
static int writer_came(taken_file *taken) {
  if (!taken->leased) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(TAKEN_SETTLE_US));
  if (file_lease_intact(taken->fd)) return 0;
  file_lease_release(taken->fd);
  taken->leased = 0;
  return 1;
}

// Steps 3 to 7, with T (open at taken) and M there.
static int add_taken(const merge_paths *p, taken_file *taken, const char **reason, int *lines) {
  for (int attempt = 0; attempt < WORK_REWRITE_ATTEMPTS;) {
    if (!taken->leased && !lease_taken(taken, p)) return WORK_ADD_STOPPED;
    os_file_info info;
    if (os_stat_fd(taken->fd, &info) != 0) {
      *reason = strerror(errno);
      return WORK_ADD_FAILED;
    }
    FILE *file = read_taken(taken, reason);
    if (file == NULL) return WORK_ADD_FAILED;
    int empty = holds_no_line(&info, file);
    fclose(file);
    if (empty) {
      if (writer_came(taken)) continue;
      // Nothing to add: W stays as it is. Once T is gone, a leftover M only
      // marks a merge that never took its worktodo.add.
      if (os_unlink(p->taken) != 0) {
        *reason = strerror(errno);
        return WORK_ADD_FAILED;
      }
      sync_directory_of(p->taken);
      step_done(WORK_ADD_STEP_REMOVED);
      os_unlink(p->merged);
      sync_directory_of(p->merged);
      os_unlink(p->underway);
      sync_directory_of(p->underway);
      return WORK_ADD_NOTHING;
    }
    work_read work;
    *reason = write_merged(p, taken, &work, lines);
    if (*reason != NULL) return WORK_ADD_FAILED;
    step_done(WORK_ADD_STEP_WRITTEN);
    if (!work_unchanged(p, &work)) {
      if (work.in != NULL) fclose(work.in);
      attempt++;
      continue;
    }
    if (writer_came(taken)) {
      if (work.in != NULL) fclose(work.in);
      continue;
    }
    *reason = make_marker(p->underway, WORK_ADD_STEP_UNDERWAY);
    if (*reason != NULL) {
      if (work.in != NULL) fclose(work.in);
      return WORK_ADD_FAILED;
    }
    // A failed rename leaves M where it is: T's lines are not in W yet.
    replace_outcome replaced = replace_commit(p->merged, p->target);
    if (!replace_in_place(replaced)) {
      *reason = strerror(replaced.error);
      if (work.in != NULL) fclose(work.in);
      return WORK_ADD_FAILED;
    }
    step_done(WORK_ADD_STEP_REPLACED);
    if (work.in != NULL) {
      work_carry_over_late_appends(work.in, work.copied, p->target);
      fclose(work.in);
    }
    // Should a removal fail, the next start finds T and U without M, and
    // removes them then.
    os_unlink(p->taken);
    sync_directory_of(p->taken);
    step_done(WORK_ADD_STEP_REMOVED);
    os_unlink(p->underway);
    sync_directory_of(p->underway);
    step_done(WORK_ADD_STEP_FINISHED);
    return WORK_ADD_DONE;
  }
  *reason = "the work file kept changing";
  return WORK_ADD_FAILED;
}

// Removes a name and flushes its directory; NULL, or why not.
static const char *remove_name(const char *path, int step) {
  if (os_unlink(path) != 0 && errno != ENOENT) return strerror(errno);
  sync_directory_of(path);
  step_done(step);
  return NULL;
}

// Step 2 with the lease: worktodo.add opened, leased once no one has it
// open for writing, and renamed to T. WORK_ADD_DONE when T is open at taken.
static int take_add(const merge_paths *p, int merged, taken_file *taken, const char **reason,
                    int *unreadable) {
  os_file_info info;
  taken->fd = open_regular(p->add, &info, reason);
  if (taken->fd < 0) {
    *unreadable = 1;
    return WORK_ADD_FAILED;
  }
  if (!lease_taken(taken, p)) return WORK_ADD_STOPPED;
  if (!merged) {
    int fd = os_open(p->merged, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE);
    if (fd < 0) {
      *reason = strerror(errno);
      return WORK_ADD_FAILED;
    }
    os_close(fd);
    sync_directory_of(p->merged);
    step_done(WORK_ADD_STEP_MARKED);
  }
  if (os_rename(p->add, p->taken) != 0) {
    *reason = strerror(errno);
    return WORK_ADD_FAILED;
  }
  sync_directory_of(p->taken);
  step_done(WORK_ADD_STEP_TAKEN);
  // Someone who put a new worktodo.add in place of the one opened: the file
  // taken is the one to read.
  os_file_info now;
  if (os_stat_path(p->taken, 0, &now) == 0 && !os_same_file(&now, &info)) {
    if (taken->leased) file_lease_release(taken->fd);
    taken->leased = 0;
    os_close(taken->fd);
    taken->fd = open_regular(p->taken, &info, reason);
    if (taken->fd < 0) return WORK_ADD_FAILED;
  }
  return WORK_ADD_DONE;
}

// The whole merge, under the locks. *unreadable is set when worktodo.add
// itself cannot be read.
static int merge_locked(merge_paths *p, const char **reason, int *lines, int *unreadable) {
  *reason = target_paths(p);
  if (*reason != NULL) return WORK_ADD_FAILED;
  int taken = presence(p->taken), merged = presence(p->merged), add = presence(p->add),
      underway = presence(p->underway);
  if (taken < 0 || merged < 0 || add < 0 || underway < 0) {
    *reason = strerror(errno);
    return WORK_ADD_FAILED;
  }
  if (merged) {
    // Something else in M's place (a directory, a link) is never filled.
    os_file_info info;
    if (os_stat_path(p->merged, 0, &info) == 0 && info.type != OS_FILE_REGULAR) {
      static char text[MERGE_PATH_MAX + 32];
      snprintf(text, sizeof text, "\"%s\" is not a regular file", p->merged);
      *reason = text;
      return WORK_ADD_FAILED;
    }
  }
  if (taken && !merged && underway) {
    // Killed after step 5: its lines are in the work file already.
    *reason = remove_name(p->taken, WORK_ADD_STEP_REMOVED);
    if (*reason != NULL) return WORK_ADD_FAILED;
    taken = 0;
  }
  if (!taken && underway) {
    *reason = remove_name(p->underway, WORK_ADD_STEP_FINISHED);
    if (*reason != NULL) return WORK_ADD_FAILED;
  }
  taken_file file = {-1, 0, 0};
  int result = WORK_ADD_DONE;
  if (taken) {
    // Killed before step 5, or a T that no merge made: its lines are not in
    // the work file yet. M first, so that T with U and without M is only
    // ever what step 5 leaves.
    os_file_info info;
    file.fd = open_regular(p->taken, &info, reason);
    if (file.fd < 0) return WORK_ADD_FAILED;
    if (!merged) {
      int fd = os_open(p->merged, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE);
      if (fd < 0) {
        *reason = strerror(errno);
        os_close(file.fd);
        return WORK_ADD_FAILED;
      }
      os_close(fd);
      sync_directory_of(p->merged);
      step_done(WORK_ADD_STEP_MARKED);
    }
  } else if (!add) {
    if (merged) os_unlink(p->merged);
    return WORK_ADD_NOTHING;
  } else {
    result = take_add(p, merged, &file, reason, unreadable);
  }
  if (result == WORK_ADD_DONE) result = add_taken(p, &file, reason, lines);
  if (file.leased) file_lease_release(file.fd);
  if (file.fd >= 0) os_close(file.fd);
  return result;
}

// Prints the warning unless it is the one printed last for the same file.
static void warn_once(const char *text, const char *holder) {
  os_file_info info;
  if (os_stat_path(holder, 0, &info) != 0) memset(&info, 0, sizeof info);
  if (strcmp(text, last_warning.text) == 0 && info.device == last_warning.device &&
      info.file_id == last_warning.file_id) {
    return;
  }
  printf("%s", text);
  snprintf(last_warning.text, sizeof last_warning.text, "%s", text);
  last_warning.device = info.device;
  last_warning.file_id = info.file_id;
}

int merge_work_add(const char *workfile) {
  merge_paths p;
  if (!name_paths(workfile, &p)) return WORK_ADD_NOTHING;
  // The usual case, every time an assignment begins: nothing to add, and
  // no lock taken for it.
  if (presence(p.add) == 0 && presence(p.taken) == 0 && presence(p.underway) == 0) {
    last_warning.text[0] = '\0';
    // A lock that a killed tovrik left would keep the client programs
    // waiting.
    work_lock_clear_ended(workfile);
    work_lock_clear_ended(p.add);
    return WORK_ADD_NOTHING;
  }
  work_lock lock, add_lock;
  if (work_lock_take_both(workfile, &lock, p.add, &add_lock) == WORK_LOCK_STOPPED) {
    // The lock that is still there is the one waited for.
    printf("stopped while waiting for \"%s\"; nothing was added to \"%s\"\n",
           presence(lock.path) == 1 ? lock.path : add_lock.path, p.work);
    return WORK_ADD_STOPPED;
  }
  // No half-written M or T from a second Ctrl-C.
  stop_hold_begin();
  const char *reason = NULL;
  int lines = 0, unreadable = 0, failed = 0, stopped = 0;
  // A taken file that a kill left goes in first, then the worktodo.add that
  // came since.
  for (int round = 0; round < 2 && !failed && !stopped; round++) {
    int round_lines = 0;
    errno = 0;
    int merged = merge_locked(&p, &reason, &round_lines, &unreadable);
    if (merged == WORK_ADD_DONE) lines += round_lines;
    failed = merged == WORK_ADD_FAILED;
    stopped = merged == WORK_ADD_STOPPED;
    if (presence(p.add) != 1) break;
  }
  int result = failed      ? WORK_ADD_FAILED
               : stopped   ? WORK_ADD_STOPPED
               : lines > 0 ? WORK_ADD_DONE
                           : WORK_ADD_NOTHING;
  work_lock_release(&add_lock);
  work_lock_release(&lock);
  if (lines > 0) printf("added %d line(s) of \"%s\" to \"%s\"\n", lines, p.add, p.work);
  if (stopped) {
    printf("stopped while waiting for \"%s\"; nothing %swas added to \"%s\"\n", p.add,
           lines > 0 ? "more " : "", p.work);
  }
  if (result == WORK_ADD_FAILED) {
    char text[sizeof last_warning.text];
    const char *holder = presence(p.taken) == 1 ? p.taken : p.add;
    if (unreadable) {
      snprintf(text, sizeof text, "WARNING: can't read \"%s\" (%s); it stays as it is\n", p.add,
               reason);
    } else {
      snprintf(text, sizeof text,
               "WARNING: can't add the lines of \"%s\" to \"%s\" (%s); they wait in \"%s\" "
               "for the next try\n",
               p.add, p.work, reason, holder);
    }
    warn_once(text, holder);
  } else {
    last_warning.text[0] = '\0';
  }
  stop_hold_end();
  return result;
}
