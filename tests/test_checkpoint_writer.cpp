// The checkpoint writer: checkpoints handed over behind the class loop land
// on disk whole and in order, the newest last; a run of failures is shown
// once, from the caller's thread, at its first class or at the next
// hand-over, and counted when it is over.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "host/files/checkpoint.h"
#include "host/files/checkpoint_writer.h"
#include "test_support.h"

namespace {

const char kWarning[] = "WARNING, could not write checkpoint file \"M1000003.ckp\"\n";

std::string failed_run(int count) {
  return std::to_string(count) + " checkpoint(s) could not be written to \"M1000003.ckp\"\n";
}

int stored_class(unsigned int exp, int bit_min, int bit_max) {
  int cls = -1, factors = 0;
  if (load_checkpoint(exp, bit_min, bit_max, &cls, &factors) != 1) return -1;
  return cls;
}

std::string hand_over(int cls) {
  return capture_stdout([cls] { checkpoint_hand_over(1000003, 60, 61, cls, 0); });
}

std::string settle() {
  return capture_stdout([] { checkpoint_settle(); });
}

// A temporary name that cannot be cleared: every write fails until it goes.
void block_writes() {
  mkdir("M1000003.ckp.new", 0755);
  write_file("M1000003.ckp.new/keep", "x");
}

void unblock_writes() {
  remove("M1000003.ckp.new/keep");
  rmdir("M1000003.ckp.new");
}

}  // namespace

TEST(CheckpointWriter, TheLastOfManyIsOnDiskOnceSettled) {
  ScratchDir dir;
  for (int cls = 0; cls < 400; cls++) {
    EXPECT_EQ(hand_over(cls), "");
    // Whatever the thread has got to, the file is a whole checkpoint of a
    // class handed over, never of a later one.
    const int stored = stored_class(1000003, 60, 61);
    EXPECT_GE(stored, 0);
    EXPECT_LE(stored, cls);
  }
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 399);
  EXPECT_FALSE(file_exists("M1000003.ckp.new"));
}

TEST(CheckpointWriter, TheFirstOfARangeIsWrittenAtOnce) {
  ScratchDir dir;
  EXPECT_EQ(hand_over(7), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 7);
  EXPECT_EQ(settle(), "");
}

// A folder that takes no checkpoint: one warning at the first class, and
// the count when the range ends, however many classes it has.
TEST(CheckpointWriter, ARangeThatTakesNoneWarnsOnceAndCountsAtTheEnd) {
  ScratchDir dir;
  block_writes();
  EXPECT_EQ(hand_over(0), kWarning);
  for (int cls = 1; cls < 300; cls++) EXPECT_EQ(hand_over(cls), "") << cls;
  EXPECT_EQ(settle(), failed_run(300));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), -1);
  // The next range begins a count of its own.
  EXPECT_EQ(hand_over(0), kWarning);
  EXPECT_EQ(settle(), failed_run(1));
}

TEST(CheckpointWriter, AFailureBehindTheLoopIsShownAtTheNextHandOver) {
  ScratchDir dir;
  EXPECT_EQ(hand_over(5), "");
  block_writes();
  // Class 6 goes to the thread and fails there; class 7 shows that failure,
  // and its own, written in place, fails in silence, as do the next ones.
  EXPECT_EQ(hand_over(6), "");
  checkpoint_wait_written();
  EXPECT_EQ(hand_over(7), kWarning);
  EXPECT_EQ(hand_over(8), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 5);
  // The first checkpoint written again ends the run with its count, and the
  // range goes on behind the loop; nothing is shown twice.
  unblock_writes();
  EXPECT_EQ(hand_over(9), failed_run(3));
  EXPECT_EQ(stored_class(1000003, 60, 61), 9);
  EXPECT_EQ(hand_over(10), "");
  checkpoint_wait_written();
  EXPECT_EQ(stored_class(1000003, 60, 61), 10);
  // A second run of failures in the same range is a run of its own.
  block_writes();
  EXPECT_EQ(hand_over(11), "");
  checkpoint_wait_written();
  EXPECT_EQ(hand_over(12), kWarning);
  EXPECT_EQ(settle(), failed_run(2));
  EXPECT_EQ(stored_class(1000003, 60, 61), 10);
}

TEST(CheckpointWriter, AFailureIsShownBySettleWhenNoHandOverFollows) {
  ScratchDir dir;
  EXPECT_EQ(hand_over(5), "");
  block_writes();
  EXPECT_EQ(hand_over(6), "");
  EXPECT_EQ(settle(), std::string(kWarning) + failed_run(1));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 5);
}

TEST(CheckpointWriter, ANewRangeBeginsAfterTheOldOnesLastCheckpoint) {
  ScratchDir dir;
  for (int cls = 0; cls < 50; cls++) hand_over(cls);
  // Same exponent, the next bit level: the new range's first checkpoint
  // replaces the old range's last one, never the other way round.
  EXPECT_EQ(capture_stdout([] { checkpoint_hand_over(1000003, 61, 62, 0, 0); }), "");
  EXPECT_EQ(stored_class(1000003, 61, 62), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 61, 62), 0);
  EXPECT_EQ(stored_class(1000003, 60, 61), -1);
}
