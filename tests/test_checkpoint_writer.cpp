// The checkpoint writer: checkpoints handed over behind the class loop land
// on disk whole and in order, the newest last; every failure is shown once,
// from the caller's thread, at its class or at the next hand-over.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "host/files/checkpoint.h"
#include "host/files/checkpoint_writer.h"
#include "test_support.h"

namespace {

const char kWarning[] = "WARNING, could not write checkpoint file \"M1000003.ckp\"\n";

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

TEST(CheckpointWriter, ARangeThatTakesNoneWarnsAtEveryClass) {
  ScratchDir dir;
  block_writes();
  for (int cls = 0; cls < 3; cls++) EXPECT_EQ(hand_over(cls), kWarning) << cls;
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), -1);
}

TEST(CheckpointWriter, AFailureBehindTheLoopIsShownAtTheNextHandOver) {
  ScratchDir dir;
  EXPECT_EQ(hand_over(5), "");
  block_writes();
  // Class 6 goes to the thread and fails there; class 7 shows that failure
  // and, written in place, its own.
  EXPECT_EQ(hand_over(6), "");
  checkpoint_wait_written();
  EXPECT_EQ(hand_over(7), std::string(kWarning) + kWarning);
  EXPECT_EQ(stored_class(1000003, 60, 61), 5);
  // Once a checkpoint can be written again, the range goes on behind the
  // loop, and nothing is shown twice.
  unblock_writes();
  EXPECT_EQ(hand_over(8), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 8);
  EXPECT_EQ(hand_over(9), "");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(stored_class(1000003, 60, 61), 9);
}

TEST(CheckpointWriter, AFailureIsShownBySettleWhenNoHandOverFollows) {
  ScratchDir dir;
  EXPECT_EQ(hand_over(5), "");
  block_writes();
  EXPECT_EQ(hand_over(6), "");
  EXPECT_EQ(settle(), kWarning);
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
