// The POSIX side of the file system's layer: what each call gives for the
// files, links, directories and FIFOs the program meets, and the errno of
// each refusal that its callers tell apart.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os_files.h"
#include "tests/test_support.h"

namespace {

// The errno of the call that failed, or 0 when it succeeded (and closes the
// descriptor it opened).
int open_error(const char *path, int flags) {
  // Cleared first, so a refusal that sets no errno comes back as 0 and fails the comparison
  // instead of passing on a leftover value.
  errno = 0;
  int fd = os_open(path, flags);
  if (fd >= 0) {
    os_close(fd);
    // A literal 0, since a call that succeeds may still leave errno changed.
    return 0;
  }
  return errno;
}

struct OpenCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold
  // letters, digits and underscores only.
  const char *name;
  const char *path;
  int flags;
  int error;  // 0: opens
};

// GoogleTest prints a failing case's parameter through this; without it the struct would show as
// raw bytes.
std::ostream &operator<<(std::ostream &out, const OpenCase &c) { return out << c.name; }

class OpenRefusals : public ::testing::TestWithParam<OpenCase> {};

// A fixture of one of each: a file, a link to it, a dangling link, a
// directory and a FIFO without a reader.
void make_fixture() {
  // The paths are relative, so the caller makes its ScratchDir first. Nothing here creates
  // "missing": the dangling link and the ENOENT cases depend on its absence.
  write_file("file", "content\n");
  ASSERT_EQ(symlink("file", "link"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
}

TEST_P(OpenRefusals, GiveTheErrnoTheCallersTellApart) {
  ScratchDir dir;
  make_fixture();
  const OpenCase &c = GetParam();
  EXPECT_EQ(open_error(c.path, c.flags), c.error);
}

// Several names appear twice with different flags, so that the flag is shown to cause the refusal:
// "link" gives ELOOP with OS_OPEN_NO_FOLLOW and opens without it, "dir" gives EISDIR for writing
// and opens for reading. Both FIFO cases need OS_OPEN_NON_BLOCK, because a plain open of a FIFO
// waits for its other end and the test would hang.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusals,
    ::testing::Values(
        OpenCase{"missing_without_create", "missing", OS_OPEN_READ, ENOENT},
        OpenCase{"exclusive_over_a_file", "file",
                 OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE, EEXIST},
        // A link planted at a new file's name is never followed, even when
        // it leads nowhere.
        OpenCase{"exclusive_over_a_dangling_link", "dangling",
                 OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE, EEXIST},
        OpenCase{"no_follow_on_a_link", "link", OS_OPEN_READ | OS_OPEN_NO_FOLLOW, ELOOP},
        OpenCase{"follow_on_a_link", "link", OS_OPEN_READ, 0},
        OpenCase{"directory_for_writing", "dir", OS_OPEN_WRITE, EISDIR},
        OpenCase{"directory_for_reading", "dir", OS_OPEN_READ, 0},
        // Without a reader, a FIFO refuses a writer that will not wait.
        OpenCase{"fifo_for_writing_without_a_reader", "fifo", OS_OPEN_WRITE | OS_OPEN_NON_BLOCK,
                 ENXIO},
        OpenCase{"fifo_for_reading_does_not_wait", "fifo", OS_OPEN_READ | OS_OPEN_NON_BLOCK, 0}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

TEST(OsOpen, TruncateEmptiesAndAppendWritesAtTheEnd) {
  ScratchDir dir;
  write_file("file", "old content\n");
  int fd = os_open("file", OS_OPEN_WRITE | OS_OPEN_APPEND);
  ASSERT_GE(fd, 0);
  // Past a seek to the start: an append still lands at the end.
  ASSERT_EQ(os_seek(fd, 0), 0);
  EXPECT_EQ(os_write(fd, "more\n", 5), 5);
  os_close(fd);
  // Had the write gone to the sought position, its 5 bytes would have replaced "old c" and left
  // "more\nontent\n".
  EXPECT_EQ(read_file("file"), "old content\nmore\n");

  // Nothing is written through this descriptor, so the empty file below is the work of the open
  // alone.
  fd = os_open("file", OS_OPEN_WRITE | OS_OPEN_TRUNCATE);
  ASSERT_GE(fd, 0);
  os_close(fd);
  EXPECT_EQ(read_file("file"), "");

  fd = os_open("new", OS_OPEN_READ_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(os_pwrite(fd, "abcdef", 6, 0), 6);
  // The zeros end the string for EXPECT_STREQ, as os_pread stores only the 3 bytes asked for:
  // offset 2 of "abcdef" gives "cde".
  char text[8] = {0};
  EXPECT_EQ(os_pread(fd, text, 3, 2), 3);
  EXPECT_STREQ(text, "cde");
  EXPECT_EQ(os_truncate(fd, 2), 0);
  os_close(fd);
  EXPECT_EQ(read_file("new"), "ab");
}

TEST(OsOpen, ANonBlockingOpenWaitsAgainOnceSetBlocking) {
  ScratchDir dir;
  write_file("file", "x");
  int fd = os_open("file", OS_OPEN_READ | OS_OPEN_NON_BLOCK);
  ASSERT_GE(fd, 0);
  // Checked before the change as well, so that the flag's absence afterwards is due to
  // os_set_blocking and not to an open that never set it.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(os_set_blocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // The descriptor goes to no program this one starts.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  os_close(fd);
}

TEST(OsFdopen, StreamsWriteTheirBytesAsGiven) {
  ScratchDir dir;
  int fd = os_open("file", OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE);
  ASSERT_GE(fd, 0);
  FILE *file = os_fdopen(fd, "w");
  ASSERT_NE(file, nullptr);
  fputs("one\ntwo\n", file);
  // Flushes the stream's buffer before the file is read back, and closes fd with it, so no
  // os_close follows.
  fclose(file);
  EXPECT_EQ(read_file("file"), "one\ntwo\n");
}

struct TypeCase {
  const char *path;
  // 1 asks about what a link leads to, 0 about the link itself; for a name that is no link both
  // give the same type.
  int follow;
  os_file_type type;
};

TEST(OsStat, TypesOfEveryKindOfName) {
  ScratchDir dir;
  make_fixture();
  const TypeCase cases[] = {
      {"file", 1, OS_FILE_REGULAR}, {"file", 0, OS_FILE_REGULAR},  {"link", 1, OS_FILE_REGULAR},
      {"link", 0, OS_FILE_LINK},    {"dangling", 0, OS_FILE_LINK}, {"dir", 1, OS_FILE_DIRECTORY},
      {"fifo", 1, OS_FILE_OTHER},
  };
  for (const TypeCase &c : cases) {
    os_file_info info;
    ASSERT_EQ(os_stat_path(c.path, c.follow, &info), 0) << c.path;
    EXPECT_EQ(info.type, c.type) << c.path << " follow " << c.follow;
  }
  os_file_info info;
  errno = 0;
  // With follow 0 the same name is a link in the table above; following it fails because its
  // target does not exist.
  EXPECT_EQ(os_stat_path("dangling", 1, &info), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(os_stat_path("missing", 0, &info), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsStat, IdentitySizeAndTimeAreTheSystemsOwn) {
  ScratchDir dir;
  write_file("file", "twelve bytes");
  struct stat expected;
  ASSERT_EQ(stat("file", &expected), 0);
  os_file_info by_path, by_fd, linked;
  ASSERT_EQ(os_stat_path("file", 1, &by_path), 0);
  EXPECT_EQ(by_path.device, (uint64_t)expected.st_dev);
  EXPECT_EQ(by_path.file_id, (uint64_t)expected.st_ino);
  EXPECT_EQ(by_path.size, 12);
  // Seconds and nanoseconds joined into one 64-bit count: 3 s and 5 ns make 3000000005. The long
  // long cast comes before the multiplication to keep it in 64 bits.
  EXPECT_EQ(by_path.modified_ns,
            (long long)expected.st_mtim.tv_sec * 1000000000LL + expected.st_mtim.tv_nsec);

  int fd = os_open("file", OS_OPEN_READ);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os_stat_fd(fd, &by_fd), 0);
  os_close(fd);
  EXPECT_TRUE(os_same_file(&by_path, &by_fd));

  // A hard link is a second name for the same inode, so device and file id must agree although the
  // paths differ.
  ASSERT_EQ(os_link("file", "second"), 0);
  ASSERT_EQ(os_stat_path("second", 0, &linked), 0);
  EXPECT_TRUE(os_same_file(&by_path, &linked));
  // The same bytes and size as "file" on purpose: equal content must not make two files count as
  // one.
  write_file("other", "twelve bytes");
  os_file_info other;
  ASSERT_EQ(os_stat_path("other", 0, &other), 0);
  EXPECT_FALSE(os_same_file(&by_path, &other));
}

TEST(OsLink, ANameThatExistsIsRefusedWithEexist) {
  ScratchDir dir;
  write_file("file", "a");
  write_file("taken", "b");
  errno = 0;
  EXPECT_EQ(os_link("file", "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file("taken"), "b");
}

TEST(OsRename, ReplacesAFileThatAReaderHasOpen) {
  ScratchDir dir;
  write_file("target", "old\n");
  write_file("temp", "new content\n");
  // Opened before the rename, so this descriptor stays on the old file, which lives on without a
  // name until it is closed.
  int reader = os_open("target", OS_OPEN_READ);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(os_rename("temp", "target"), 0);
  EXPECT_EQ(read_file("target"), "new content\n");
  EXPECT_FALSE(file_exists("temp"));
  char text[8] = {0};
  // Room for 7 bytes keeps the last zero of text as the terminator; the 4 returned is the whole of
  // "old\n", with nothing of the new content.
  EXPECT_EQ(os_read(reader, text, sizeof text - 1), 4);
  EXPECT_STREQ(text, "old\n");
  os_close(reader);
}

TEST(OsRemove, UnlinkTakesNamesButNoDirectoryAndRemoveTakesAnEmptyOne) {
  ScratchDir dir;
  make_fixture();
  ASSERT_EQ(os_unlink("link"), 0);
  EXPECT_EQ(read_file("file"), "content\n");  // the link went, not its file
  errno = 0;
  EXPECT_EQ(os_unlink("dir"), -1);
  // Linux's unlink gives EISDIR for a directory where POSIX names EPERM, so this expectation is
  // tied to the platform.
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(os_unlink("missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Works because make_fixture puts nothing into "dir"; a directory with entries would be refused.
  EXPECT_EQ(os_remove("dir"), 0);
  EXPECT_EQ(os_remove("file"), 0);
  EXPECT_FALSE(file_exists("file"));
}

TEST(OsReadlink, GivesTheTargetOrEinvalForNoLink) {
  ScratchDir dir;
  make_fixture();
  char target[64];
  // The length returned leaves out the terminator, which the string comparison below needs and
  // which the plain readlink call does not write.
  EXPECT_EQ(os_readlink("link", target, sizeof target), 4);
  EXPECT_STREQ(target, "file");
  // Cut to the room there is, and ended.
  EXPECT_EQ(os_readlink("dangling", target, 4), 3);
  // Of the 4 bytes of room one goes to the terminator, so three letters of "missing" fit. The cut
  // is no error: the caller gets 3, the length stored and not the target's.
  EXPECT_STREQ(target, "mis");
  errno = 0;
  EXPECT_EQ(os_readlink("file", target, sizeof target), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(os_readlink("missing", target, sizeof target), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsDirectoryLength, CountsUpToTheLastSlash) {
  // The length includes the slash itself: "dir/worktodo.txt" gives 4 and "/a/b/c" gives 5, while 0
  // means a name without a directory part. A backslash is an ordinary character in a POSIX name,
  // so "a\b" gives 0.
  const struct {
    const char *path;
    int length;
  } cases[] = {
      {"worktodo.txt", 0}, {"dir/worktodo.txt", 4}, {"/a/b/c", 5}, {"/", 1}, {"a/b/", 4}, {"", 0},
      {"a\\b", 0}};
  for (const auto &c : cases) EXPECT_EQ(os_directory_length(c.path), c.length) << c.path;
}

// What each flush of os_sync_directory was given.
std::vector<std::string> flushed;

// Stands in for fsync: it notes what kind of file the descriptor is on, with the inode for a
// directory, so the test can tell which directory was opened. Returning 0 reports the flush as
// done.
int recording_flush(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  flushed.push_back(S_ISDIR(info.st_mode) ? "directory " + std::to_string(info.st_ino) : "file");
  return 0;
}

TEST(OsSyncDirectory, FlushesTheDirectoryThatHoldsTheName) {
  ScratchDir dir;
  ASSERT_EQ(mkdir("sub", 0755), 0);
  struct stat here, sub;
  ASSERT_EQ(stat(".", &here), 0);
  ASSERT_EQ(stat("sub", &sub), 0);
  // The list is shared at namespace scope, so entries from an earlier run of the test in the same
  // process would otherwise remain.
  flushed.clear();
  // No file called "name" is ever made here: only the directory part of the path has to exist.
  EXPECT_EQ(os_sync_directory("name", recording_flush), 0);
  EXPECT_EQ(os_sync_directory("sub/name", recording_flush), 0);
  EXPECT_EQ(flushed, (std::vector<std::string>{"directory " + std::to_string(here.st_ino),
                                               "directory " + std::to_string(sub.st_ino)}));
  errno = 0;
  EXPECT_EQ(os_sync_directory("missing/name", recording_flush), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_sync_directory("name", nullptr), 0);  // the system's own fsync
  // 5000 letters exceed both of Linux's limits, 255 bytes for one name and 4096 for a path.
  std::string long_path(5000, 'a');
  long_path += "/name";
  errno = 0;
  EXPECT_EQ(os_sync_directory(long_path.c_str(), recording_flush), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(OsDirectory, ListsEveryName) {
  ScratchDir dir;
  make_fixture();
  os_directory *listing = os_directory_open(".");
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  for (const char *name = os_directory_next(listing); name != NULL;
       name = os_directory_next(listing)) {
    // Copies the text into a string of its own, so the list does not depend on the pointer once
    // the listing moves on or is closed.
    names.push_back(name);
  }
  os_directory_close(listing);
  // The system gives directory entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".", "..", "dangling", "dir", "fifo", "file", "link"}));
  errno = 0;
  EXPECT_EQ(os_directory_open("missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsLock, ASecondOpenIsBusyUntilTheFirstCloses) {
  ScratchDir dir;
  int first = os_open("lock", OS_OPEN_READ_WRITE | OS_OPEN_CREATE);
  // Opened separately and not duplicated from the first: the lock has to belong to the open file,
  // since a lock owned by the process would not be busy for a second descriptor of the same
  // process.
  int second = os_open("lock", OS_OPEN_READ_WRITE | OS_OPEN_CREATE);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(os_lock_exclusive(first), OS_LOCK_TAKEN);
  EXPECT_EQ(os_lock_exclusive(second), OS_LOCK_BUSY);
  // The lock keeps no one from the bytes.
  EXPECT_EQ(os_pwrite(first, "42\n", 3, 0), 3);
  char text[4] = {0};
  EXPECT_EQ(os_pread(second, text, 3, 0), 3);
  EXPECT_STREQ(text, "42\n");
  // There is no unlock call; closing the holder's descriptor is what frees the lock for the second
  // one.
  os_close(first);
  EXPECT_EQ(os_lock_exclusive(second), OS_LOCK_TAKEN);
  os_close(second);
}

TEST(OsLease, HeldOnlyWithoutWritersAndBrokenByOne) {
  ScratchDir dir;
  write_file("file", "line\n");
  int reader = os_open("file", OS_OPEN_READ);
  ASSERT_GE(reader, 0);
  int writer = os_open("file", OS_OPEN_WRITE);
  ASSERT_GE(writer, 0);
  // Asked while the writer is still open, to see the refusal first. The same call succeeds below
  // once the writer is closed, so the open writer was the only obstacle.
  os_lease_end while_open = os_lease_take(reader);
  if (while_open == OS_LEASE_UNSUPPORTED) GTEST_SKIP() << "no leases on this file system";
  EXPECT_EQ(while_open, OS_LEASE_WRITER_OPEN);
  os_close(writer);
  ASSERT_EQ(os_lease_take(reader), OS_LEASE_HELD);
  EXPECT_TRUE(os_lease_intact(reader));
  // A second reader leaves it as it is; an open for writing that will not
  // wait is refused and breaks it.
  int second_reader = os_open("file", OS_OPEN_READ);
  ASSERT_GE(second_reader, 0);
  EXPECT_TRUE(os_lease_intact(reader));
  os_close(second_reader);
  errno = 0;
  // Non-blocking is essential: a waiting open would stall until the lease is given up, and this
  // same thread is the one that holds it.
  EXPECT_EQ(os_open("file", OS_OPEN_WRITE | OS_OPEN_NON_BLOCK), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(os_lease_intact(reader));
  // The broken lease must be given up before the next open for writing, which would otherwise be
  // refused like the one above.
  os_lease_release(reader);
  os_close(reader);
  writer = os_open("file", OS_OPEN_WRITE | OS_OPEN_NON_BLOCK);
  EXPECT_GE(writer, 0);
  if (writer >= 0) os_close(writer);
}

}  // namespace
