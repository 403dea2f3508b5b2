// Replacing a file whole (replace_file.h): the content replaced exactly, a
// stale temporary file or a symbolic link at the temporary name, a failure
// at each step leaving the old file, the directory flushed after the rename,
// the steps one by one, and every writer of the program flushing the
// directory of the file it replaced.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/common/factor_list.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/replace_file.h"
#include "host/files/work_add.h"
#include "host/files/workfile_write.h"
#include "tests/test_support.h"

namespace {

bool is_there(const std::string &name) {
  struct stat info;
  return lstat(name.c_str(), &info) == 0;
}

std::string content_or_missing(const std::string &name) {
  return file_exists(name) ? read_file(name) : "(missing)";
}

// Every fsync the replacement makes, in order: what was flushed, and what
// the watched file held at that moment.
struct flush_record {
  bool directory;
  dev_t device;
  ino_t inode;
  std::string watched_then;
};

enum flush_fault {
  FLUSH_FAULT_NONE,
  FLUSH_FAULT_FILE,       // fsync of a file fails (EIO)
  FLUSH_FAULT_DIRECTORY,  // fsync of a directory fails (EIO)
  FLUSH_FAULT_SWAP_TEMP,  // the temporary file's name taken by a directory once it is flushed
};

std::vector<flush_record> flushes;
std::string watched;
flush_fault fault = FLUSH_FAULT_NONE;
std::string swapped_temp;

int recording_fsync(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  const bool directory = S_ISDIR(info.st_mode);
  flushes.push_back({directory, info.st_dev, info.st_ino, content_or_missing(watched)});
  if ((fault == FLUSH_FAULT_FILE && !directory) || (fault == FLUSH_FAULT_DIRECTORY && directory)) {
    errno = EIO;
    return -1;
  }
  const int result = fsync(fd);
  if (fault == FLUSH_FAULT_SWAP_TEMP && !directory) {
    unlink(swapped_temp.c_str());
    mkdir(swapped_temp.c_str(), 0755);
  }
  return result;
}

// Puts the recorder in the place of fsync for one test, watching one file,
// and always puts fsync back.
struct RecordedFlushes {
  explicit RecordedFlushes(const std::string &file, flush_fault f = FLUSH_FAULT_NONE) {
    flushes.clear();
    watched = file;
    fault = f;
    replace_fsync = recording_fsync;
  }
  ~RecordedFlushes() {
    replace_fsync = fsync;
    fault = FLUSH_FAULT_NONE;
  }
};

// Files of this process may grow to `bytes` and no further: a write past
// that fails with EFBIG (the signal ignored), for root too, as on a full disk.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, previous_);
  }

 private:
  struct rlimit before_;
  void (*previous_)(int);
};

replace_outcome replace_with(const std::string &target, const std::string &temp,
                             const std::string &content) {
  return replace_file(target.c_str(), temp.c_str(), content.data(), content.size());
}

std::string patterned(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; i++) text[i] = (char)(i % 251);
  return text;
}

struct ContentCase {
  const char *name;
  const char *target, *temp;
  bool old_exists;
  std::string old_content;
  const char *stale;  // what a crash left at the temporary name, or null
  std::string content;
};

void PrintTo(const ContentCase &c, std::ostream *os) { *os << c.name; }

class ReplacesTheContent : public testing::TestWithParam<ContentCase> {};

}  // namespace

TEST_P(ReplacesTheContent, WholeAndNothingElse) {
  const ContentCase &c = GetParam();
  ScratchDir dir;
  mkdir("store", 0755);
  if (c.old_exists) write_file(c.target, c.old_content);
  if (c.stale != nullptr) write_file(c.temp, c.stale);
  const replace_outcome outcome = replace_with(c.target, c.temp, c.content);
  EXPECT_EQ(outcome.step, REPLACE_DONE);
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(read_file(c.target), c.content);
  EXPECT_FALSE(is_there(c.temp));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacesTheContent,
    testing::Values(
        ContentCase{"no_old_file", "f", "f.new", false, "", nullptr, "new\n"},
        ContentCase{"longer_old_file_leaves_no_tail", "f", "f.new", true,
                    std::string(300, 'x') + "\n", nullptr, "short\n"},
        ContentCase{"shorter_old_file", "f", "f.new", true, "a\n", nullptr,
                    "a longer line\nand another\n"},
        ContentCase{"empty_content", "f", "f.new", true, "old\n", nullptr, ""},
        ContentCase{"nul_bytes_kept", "f", "f.new", true, "old\n", nullptr,
                    std::string("a\0b\0\0c\n", 7)},
        // Many times stdio's buffer: written on in pieces until every byte is out.
        ContentCase{"three_megabytes", "f", "f.new", true, "old\n", nullptr, patterned(3 << 20)},
        // A crash between the create and the rename: the leftover is replaced,
        // never appended to or written over in part.
        ContentCase{"stale_temporary_longer_than_the_content", "f", "f.new", true, "old\n",
                    "50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 9", "new\n"},
        ContentCase{"in_a_subdirectory", "store/f", "store/f.new", true, "old\n", nullptr,
                    "new\n"}));

// A symbolic link at the temporary name is removed, never followed: what it
// names is neither written nor created, and the target is replaced as
// always.
TEST(ReplaceFile, LinkAtTheTemporaryNameIsNotFollowed) {
  const struct {
    const char *name, *points_to;
  } cases[] = {
      {"to_a_file", "victim.txt"},
      {"dangling", "created.txt"},
      // Followed, the new content would be written into the target in place.
      {"to_the_target_itself", "f"},
      {"to_a_device", "/dev/null"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("f", "old content, longer than the new one\n");
    write_file("victim.txt", "precious\n");
    struct stat old_target;
    ASSERT_EQ(stat("f", &old_target), 0);
    ASSERT_EQ(symlink(c.points_to, "f.new"), 0) << c.name;
    const replace_outcome outcome = replace_with("f", "f.new", "new\n");
    EXPECT_EQ(outcome.step, REPLACE_DONE) << c.name;
    EXPECT_EQ(read_file("f"), "new\n") << c.name;
    struct stat info;
    ASSERT_EQ(lstat("f", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    EXPECT_NE(info.st_ino, old_target.st_ino) << c.name << ": written in place";
    EXPECT_FALSE(is_there("f.new")) << c.name;
    EXPECT_EQ(read_file("victim.txt"), "precious\n") << c.name;
    EXPECT_FALSE(is_there("created.txt")) << c.name;
  }
}

// A failure at any step before the rename leaves the old file as it was;
// only the directory's flush comes after it, when the new file is in place.
// Every fault here holds for root too.
namespace {

struct FailureCase {
  const char *name;
  void (*setup)();
  flush_fault fault;
  rlim_t size_limit;  // 0: none
  replace_step step;
  int error;
  bool replaced;   // whether the target holds the new content afterwards
  bool name_kept;  // whether the directory that held the temporary name is still there
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FailureAtEachStep : public testing::TestWithParam<FailureCase> {};

const std::string kOld = "old content\n";
const std::string kNew = patterned(64 << 10);

}  // namespace

TEST_P(FailureAtEachStep, LeavesTheOldFileOrTheNewOneWhole) {
  const FailureCase &c = GetParam();
  ScratchDir dir;
  write_file("f", kOld);
  if (c.setup != nullptr) c.setup();
  swapped_temp = "f.new";
  replace_outcome outcome;
  {
    RecordedFlushes recorded("f", c.fault);
    if (c.size_limit != 0) {
      FileSizeLimit limit(c.size_limit);
      outcome = replace_with("f", "f.new", kNew);
    } else {
      outcome = replace_with("f", "f.new", kNew);
    }
  }
  EXPECT_EQ(outcome.step, c.step);
  EXPECT_EQ(outcome.error, c.error) << strerror(outcome.error);
  EXPECT_EQ(replace_in_place(outcome) != 0, c.replaced);
  EXPECT_TRUE(read_file("f") == (c.replaced ? kNew : kOld));
  struct stat info;
  if (c.name_kept) {
    ASSERT_EQ(lstat("f.new", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  } else {
    EXPECT_FALSE(is_there("f.new"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureAtEachStep,
    testing::Values(
        // No leftover of a crash: what holds the name is not this program's,
        // and is left alone, empty or not.
        FailureCase{"name_held_by_a_directory",
                    [] {
                      mkdir("f.new", 0755);
                      write_file("f.new/keep", "x");
                    },
                    FLUSH_FAULT_NONE, 0, REPLACE_CANT_CREATE, EISDIR, false, true},
        FailureCase{"name_held_by_an_empty_directory", [] { mkdir("f.new", 0755); },
                    FLUSH_FAULT_NONE, 0, REPLACE_CANT_CREATE, EISDIR, false, true},
        // The kernel writes the first 1000 bytes (a short write) and then no
        // more.
        FailureCase{"write_cut_short_by_a_full_disk", nullptr, FLUSH_FAULT_NONE, 1000,
                    REPLACE_CANT_WRITE, EFBIG, false, false},
        FailureCase{"file_not_flushed", nullptr, FLUSH_FAULT_FILE, 0, REPLACE_CANT_FLUSH, EIO,
                    false, false},
        // A directory is not renamed over a file.
        FailureCase{"temporary_file_swapped_for_a_directory", nullptr, FLUSH_FAULT_SWAP_TEMP, 0,
                    REPLACE_CANT_RENAME, ENOTDIR, false, false},
        FailureCase{"directory_not_flushed", nullptr, FLUSH_FAULT_DIRECTORY, 0,
                    REPLACE_DIRECTORY_NOT_FLUSHED, EIO, true, false}));

// The file is flushed before the rename, and the directory that holds the
// target after it: a power loss then keeps the rename too.
TEST(ReplaceFile, DirectoryIsFlushedAfterTheRename) {
  ScratchDir scratch;
  mkdir("store", 0755);
  const struct {
    std::string target, temp, directory;
  } cases[] = {
      {"f", "f.new", "."},
      {"store/f", "store/f.new", "store"},
      {scratch.path() + "/store/g", scratch.path() + "/store/g.new", "store"},
  };
  for (const auto &c : cases) {
    write_file(c.target, "old\n");
    {
      RecordedFlushes recorded(c.target);
      EXPECT_EQ(replace_with(c.target, c.temp, "new\n").step, REPLACE_DONE) << c.target;
    }
    struct stat file, directory;
    ASSERT_EQ(stat(c.target.c_str(), &file), 0);
    ASSERT_EQ(stat(c.directory.c_str(), &directory), 0);
    ASSERT_EQ(flushes.size(), 2u) << c.target;
    // The file flushed is the one now in the target's place, flushed while
    // the target still was the old one.
    EXPECT_FALSE(flushes[0].directory) << c.target;
    EXPECT_EQ(flushes[0].inode, file.st_ino) << c.target;
    EXPECT_EQ(flushes[0].watched_then, "old\n") << c.target;
    EXPECT_TRUE(flushes[1].directory) << c.target;
    EXPECT_EQ(flushes[1].device, directory.st_dev) << c.target;
    EXPECT_EQ(flushes[1].inode, directory.st_ino) << c.target;
    EXPECT_EQ(flushes[1].watched_then, "new\n") << c.target;
  }
}

// The steps one by one, as the work-file rewrite and the merge of
// worktodo.add take them.
TEST(ReplaceSteps, StreamedContentReplacesTheTarget) {
  ScratchDir dir;
  write_file("w", "old\n");
  FILE *file = create_temporary("w.tmp");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < 3; i++) fprintf(file, "line %d\n", i);
  replace_outcome sealed = replace_seal(file);
  EXPECT_EQ(sealed.step, REPLACE_DONE);
  EXPECT_EQ(read_file("w"), "old\n");
  EXPECT_EQ(replace_commit("w.tmp", "w").step, REPLACE_DONE);
  EXPECT_EQ(read_file("w"), "line 0\nline 1\nline 2\n");
  EXPECT_FALSE(is_there("w.tmp"));
}

TEST(ReplaceSteps, SealReportsAWriteThatFailedEarlier) {
  ScratchDir dir;
  FILE *file = create_temporary("w.tmp");
  ASSERT_NE(file, nullptr);
  replace_outcome sealed;
  {
    FileSizeLimit limit(1000);
    const std::string text = patterned(64 << 10);
    fwrite(text.data(), 1, text.size(), file);
    sealed = replace_seal(file);
  }
  EXPECT_EQ(sealed.step, REPLACE_CANT_WRITE);
  EXPECT_NE(sealed.error, 0);
}

// The merge of worktodo.add keeps its merged file when the rename fails:
// that name tells the next start that the lines are not in the work file.
TEST(ReplaceSteps, FailedCommitLeavesTheTemporaryFile) {
  ScratchDir dir;
  mkdir("w", 0755);
  write_file("w/keep", "x");
  write_file("w.tmp", "merged\n");
  const replace_outcome outcome = replace_commit("w.tmp", "w");
  EXPECT_EQ(outcome.step, REPLACE_CANT_RENAME);
  EXPECT_EQ(outcome.error, EISDIR);
  EXPECT_EQ(read_file("w.tmp"), "merged\n");
  EXPECT_EQ(read_file("w/keep"), "x");
}

// Each writer that replaces a file flushes the directory that holds it once
// the file holds its new content.
namespace {

struct WriterCase {
  const char *name;
  void (*setup)();
  void (*write)();
  const char *file;       // the file replaced
  const char *directory;  // the directory that holds it
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class EveryWriter : public testing::TestWithParam<WriterCase> {};

}  // namespace

TEST_P(EveryWriter, FlushesTheDirectoryAfterItsRename) {
  const WriterCase &c = GetParam();
  ScratchDir dir;
  mkdir("queue", 0755);
  mkdir("store", 0755);
  if (c.setup != nullptr) c.setup();
  const std::string before = content_or_missing(c.file);
  {
    RecordedFlushes recorded(c.file);
    capture_stdout(c.write);
  }
  const std::string after = content_or_missing(c.file);
  ASSERT_NE(after, before);
  struct stat directory;
  ASSERT_EQ(stat(c.directory, &directory), 0);
  bool flushed = false;
  for (const flush_record &r : flushes) {
    flushed |= r.directory && r.device == directory.st_dev && r.inode == directory.st_ino &&
               r.watched_then == after;
  }
  EXPECT_TRUE(flushed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryWriter,
    testing::Values(
        WriterCase{"checkpoint", nullptr, [] { save_checkpoint(1000003, 60, 61, 5, 0); },
                   "M1000003.ckp", "."},
        WriterCase{"checkpoint_side_file", nullptr,
                   [] {
                     factor_list list;
                     factor_list_clear(&list);
                     factor_list_add(&list, "162362681647");
                     save_checkpoint_factors(1000003, 60, 61, &list);
                   },
                   "M1000003.ckp.factors", "."},
        WriterCase{"work_file_rewrite",
                   [] { write_file("queue/worktodo.ini", "Factor=1000003,60,64\n"); },
                   [] { modify_assignment("queue/worktodo.ini", "", 1000003, 60, 64, 61); },
                   "queue/worktodo.ini", "queue"},
        // The file the link names is replaced, in its own directory.
        WriterCase{"work_file_rewrite_through_a_link",
                   [] {
                     write_file("store/real.ini", "Factor=1000003,60,64\n");
                     symlink("store/real.ini", "worktodo.ini");
                   },
                   [] { modify_assignment("worktodo.ini", "", 1000003, 60, 64, 0); },
                   "store/real.ini", "store"},
        WriterCase{"merge_of_worktodo_add",
                   [] {
                     write_file("queue/worktodo.ini", "Factor=1000003,60,64\n");
                     write_file("queue/" WORK_ADD_FILE, "Factor=1000033,60,64\n");
                   },
                   [] { merge_work_add("queue/worktodo.ini"); }, "queue/worktodo.ini", "queue"}));
