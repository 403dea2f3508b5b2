// The checkpoint writer: one thread, one slot. The class loop puts the
// newest checkpoint in the slot; the thread takes it out and writes it,
// holding off an immediate stop meanwhile as every writer of a file does.
// Failures are counted and shown by the loop's thread, so that standard
// output has one writer.
#include "host/files/checkpoint_writer.h"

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
  int failures = 0;  // failed writes not yet shown
  unsigned int failed_exp = 0;
};

// Never freed: its thread waits on it until the program ends.
checkpoint_writer *writer = nullptr;

// The loop's own state: the range being written, and whether its
// checkpoints are written in place (its first one, and all after a failure).
checkpoint_request range;
bool range_begun = false;
bool in_place = true;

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
    if (failed) {
      w->failures++;
      w->failed_exp = r.exp;
    }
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

// Waits until the writer is idle; shows what failed. Returns the number of
// failures shown.
int wait_for_writer(void) {
  if (writer == nullptr) return 0;
  int failures;
  unsigned int exp;
  {
    std::unique_lock<std::mutex> lock(writer->m);
    wait_idle(lock);
    failures = writer->failures;
    exp = writer->failed_exp;
    writer->failures = 0;
  }
  for (int i = 0; i < failures; i++) show_checkpoint_failure(exp);
  return failures;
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
    show_checkpoint_failure(exp);
    return;
  }
  // A range whose checkpoints can be written goes on behind the loop.
  in_place = !writer_ready();
}

void checkpoint_settle(void) {
  wait_for_writer();
  range_begun = false;
}

void checkpoint_wait_written(void) {
  if (writer == nullptr) return;
  std::unique_lock<std::mutex> lock(writer->m);
  wait_idle(lock);
}
