// The checkpoint writer: one thread, one slot. The class loop puts the
// newest checkpoint in the slot; the thread takes it out and writes it,
// holding off an immediate stop meanwhile as every writer of a file does.
// Failures are counted and shown by the loop's thread, so that standard
// output has one writer.
//
// A folder that takes no checkpoint fails at every class, and a range has
// thousands of them: one warning at the first failure of a run says what is
// wrong, and one line with the run's length when it is over (a checkpoint is
// written again, or the range ends) says how much, so that the log of the
// range is not drowned in them.
#include "host/files/checkpoint_writer.h"

#include <limits.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/common/stop_signal.h"
#include "host/files/checkpoint.h"

namespace {

struct checkpoint_request {
  unsigned int exp;
  int bit_min, bit_max, cls, factors;
};

struct checkpoint_writer {
  std::mutex m;
  std::condition_variable wake;  // the thread: the slot is filled
  std::condition_variable done;  // the loop: a write has ended
  checkpoint_request slot;
  bool filled = false;
  bool writing = false;
  int failures = 0;          // failed writes not yet shown
  bool last_failed = false;  // whether the latest write failed
};

// Never freed: its thread waits on it until the program ends.
checkpoint_writer *writer = nullptr;

// The loop's own state: the range being written, and whether its
// checkpoints are written in place (its first one, and all after a failure).
checkpoint_request range;
bool range_begun = false;
bool in_place = true;
// Checkpoints of the range that failed since the last one was written.
int failed_in_a_row = 0;

void writer_main(checkpoint_writer *w) {
  std::unique_lock<std::mutex> lock(w->m);
  for (;;) {
    w->wake.wait(lock, [w] { return w->filled; });
    const checkpoint_request r = w->slot;
    w->filled = false;
    w->writing = true;
    lock.unlock();
    stop_hold_begin();
    const int failed = write_checkpoint(r.exp, r.bit_min, r.bit_max, r.cls, r.factors);
    stop_hold_end();
    lock.lock();
    w->writing = false;
    w->last_failed = failed != 0;
    if (failed) w->failures++;
    w->done.notify_all();
  }
}

// The thread, started at the first hand-over; false when it cannot be.
bool writer_ready(void) {
  if (writer != nullptr) return true;
  checkpoint_writer *w = new checkpoint_writer();
  try {
    std::thread(writer_main, w).detach();
  } catch (...) {
    delete w;
    return false;
  }
  writer = w;
  return true;
}

// Under the writer's lock: until the slot is empty and no write runs.
void wait_idle(std::unique_lock<std::mutex> &lock) {
  writer->done.wait(lock, [] { return !writer->filled && !writer->writing; });
}

// The end of a run of failures: how many there were.
void end_failed_run(void) {
  if (failed_in_a_row == 0) return;
  char name[32];
  checkpoint_name(range.exp, name, sizeof name);
  printf("%d checkpoint(s) could not be written to \"%s\"\n", failed_in_a_row, name);
  failed_in_a_row = 0;
}

// `failures` more checkpoints of the range failed: the first of a run is
// shown. `written_after` when a later one was written, which ends the run.
void note_failures(int failures, bool written_after) {
  if (failures == 0) return;
  if (failed_in_a_row == 0) show_checkpoint_failure(range.exp);
  failed_in_a_row = failures < INT_MAX - failed_in_a_row ? failed_in_a_row + failures : INT_MAX;
  if (written_after) end_failed_run();
}

// Waits until the writer is idle, and notes what failed there.
void wait_for_writer(void) {
  if (writer == nullptr) return;
  int failures;
  bool last_failed;
  {
    std::unique_lock<std::mutex> lock(writer->m);
    wait_idle(lock);
    failures = writer->failures;
    last_failed = writer->last_failed;
    writer->failures = 0;
  }
  note_failures(failures, !last_failed);
}

bool same_range(const checkpoint_request &a, const checkpoint_request &b) {
  return a.exp == b.exp && a.bit_min == b.bit_min && a.bit_max == b.bit_max;
}

}  // namespace

void checkpoint_hand_over(unsigned int exp, int bit_min, int bit_max, int cls, int factors) {
  const checkpoint_request r = {exp, bit_min, bit_max, cls, factors};
  if (!range_begun || !same_range(range, r)) {
    checkpoint_settle();
    range = r;
    range_begun = true;
  } else if (!in_place && writer != nullptr) {
    std::unique_lock<std::mutex> lock(writer->m);
    if (writer->failures == 0) {
      writer->slot = r;
      writer->filled = true;
      lock.unlock();
      writer->wake.notify_one();
      return;
    }
  }
  // In place, after every earlier write, so that none lands over it: the
  // first of a range, or all of them while writes fail.
  wait_for_writer();
  in_place = true;
  if (write_checkpoint(exp, bit_min, bit_max, cls, factors) != 0) {
    note_failures(1, false);
    return;
  }
  end_failed_run();
  // A range whose checkpoints can be written goes on behind the loop.
  in_place = !writer_ready();
}

void checkpoint_settle(void) {
  wait_for_writer();
  end_failed_run();
  range_begun = false;
}

void checkpoint_wait_written(void) {
  if (writer == nullptr) return;
  std::unique_lock<std::mutex> lock(writer->m);
  wait_idle(lock);
}
