// What the platform layer's pages and fibers must do, as a table of cases
// that test_os_fibers_pages.cpp runs natively and os_fibers_pages_wine.cpp
// runs as a Windows program under Wine. Each case returns null when it
// holds, else what went wrong. The fibers run on a thread of their own, as
// the stand-in's workers do, never on the process's first thread.
#ifndef TOVRIK_OS_FIBERS_PAGES_CASES_H
#define TOVRIK_OS_FIBERS_PAGES_CASES_H

#include "platform/os_fibers.h"
#include "platform/os_pages.h"

#include <stdint.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CASES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CASES_ASAN 1
#endif
#endif
#ifndef CASES_ASAN
#define CASES_ASAN 0
#endif

namespace os_cases {

const size_t kStack = (size_t)64 << 10;

inline const char *page_size_is_a_power_of_two(void) {
  const size_t page = os_page_size();
  if (page < 4096 || (page & (page - 1)) != 0) return "not a power of two of at least 4096";
  return nullptr;
}

// Committed pages read as zero and keep what is written to them, also
// across a guard and a commit that makes them accessible again.
inline const char *pages_commit_guard_commit(void) {
  const size_t page = os_page_size();
  char *range = static_cast<char *>(os_pages_reserve(16 * page));
  if (range == nullptr) return "no reservation of 16 pages";
  const char *why = nullptr;
  char *p = range + 2 * page;
  if (!os_pages_commit(p, 4 * page)) {
    why = "commit refused";
  } else {
    for (size_t i = 0; i < 4 * page && why == nullptr; i++) {
      if (p[i] != 0) why = "a committed page is not zero";
    }
    for (size_t i = 0; i < 4 * page; i++) p[i] = (char)(i * 7 + 1);
    if (why == nullptr && !os_pages_guard(p + page, page)) why = "guard refused";
    if (why == nullptr && !os_pages_commit(p + page, page)) why = "commit after guard refused";
    for (size_t i = 0; i < 4 * page && why == nullptr; i++) {
      if (p[i] != (char)(i * 7 + 1)) why = "a page lost its content";
    }
  }
  os_pages_release(range, 16 * page);
  return why;
}

// What the OpenCL runtime reserves at the least for its device addresses.
inline const char *pages_reserve_a_gigabyte(void) {
  const size_t bytes = (size_t)1 << 30;
  void *p = os_pages_reserve(bytes);
  if (p == nullptr) return "no reservation of 1 GiB";
  if ((uintptr_t)p % os_page_size() != 0) return "a reservation not on a page";
  os_pages_release(p, bytes);
  return nullptr;
}

// Runs `body` on a new thread, whose own stack becomes the fiber `main`.
template <typename Body>
const char *on_fiber_thread(os_fiber *main, Body body) {
  const char *why = nullptr;
  std::thread worker([&] {
    if (!os_fiber_from_thread(main)) {
      why = "no fiber of the thread";
      return;
    }
    why = body();
    os_fiber_to_thread(main);
  });
  worker.join();
  return why;
}

// Rounds as a block's threads pass barriers: in each, every fiber fills a
// sizeable part of its stack, passes on to the next fiber (the last back to
// the thread) and checks, once it runs again, that what it wrote is intact
// and that every other fiber has been as far as it.
namespace rounds {

const int kFibers = 64;
const int kRounds = 40;
const size_t kUse = (size_t)24 << 10;

os_fiber main;
std::vector<os_fiber> fibers;
int done[kFibers];
uintptr_t local_at[kFibers];
double weights[kFibers];
int running;
const char *why;

void next_of(int me) {
  os_fiber *to = me + 1 < kFibers ? &fibers[(size_t)me + 1] : &main;
  os_fiber_switch(&fibers[(size_t)me], to);
}

void entry(void) {
  const int me = running++;
  volatile unsigned char use[kUse];
  local_at[me] = (uintptr_t)&use[0];
  const os_fiber &f = fibers[(size_t)me];
  if (f.stack_low == nullptr || local_at[me] < (uintptr_t)f.stack_low ||
      local_at[me] + kUse > (uintptr_t)f.stack_low + f.stack_bytes) {
    why = "a fiber's frame is not on its stack";
  }
  // Live across the switches in registers the ABI keeps across calls (on
  // Windows x64 these include XMM6-15), or spilled to the stack.
  double weight = me;
  for (int r = 0; r < kRounds; r++) {
    for (size_t i = 0; i < kUse; i++) use[i] = (unsigned char)(i + (size_t)me * 31 + (size_t)r);
    weight = weight * 0.5 + r;
    weights[me] = weight;
    done[me]++;
    next_of(me);
    if (weight != weights[me]) why = "a value in a register changed";
    // The fibers before it have gone on into the next round, if any.
    const int ahead = r + 1 + (r + 1 < kRounds ? 1 : 0);
    for (int o = 0; o < kFibers; o++) {
      if (done[o] != (o < me ? ahead : r + 1)) why = "a fiber not at its round";
    }
    for (size_t i = 0; i < kUse; i++) {
      if (use[i] != (unsigned char)(i + (size_t)me * 31 + (size_t)r)) why = "a stack changed";
    }
  }
  for (;;) next_of(me);
}

inline const char *run(void) {
  why = nullptr;
  running = 0;
  memset(done, 0, sizeof done);
  fibers.assign(kFibers, os_fiber());
  std::vector<os_fiber *> list;
  for (os_fiber &f : fibers) list.push_back(&f);
  return on_fiber_thread(&main, [&]() -> const char * {
    if (!os_fibers_make(list.data(), kFibers, kStack, entry)) return "no memory for the fibers";
    for (int r = 0; r <= kRounds && why == nullptr; r++) {
      os_fiber_switch(&main, &fibers[0]);
      for (int o = 0; o < kFibers && why == nullptr; o++) {
        if (done[o] != (r < kRounds ? r + 1 : kRounds)) why = "a round was not passed by all";
      }
    }
    std::set<uintptr_t> offsets;
    for (int o = 0; o < kFibers; o++) offsets.insert(local_at[o] % 4096);
    if (why == nullptr && offsets.size() != (size_t)kFibers) {
      why = "fibers' frames at the same offset in a page";
    }
    for (int o = 0; o < kFibers && why == nullptr; o++) {
      if (!os_fiber_stack_intact(&fibers[(size_t)o])) why = "a guard changed";
    }
    os_fibers_release(list.data(), kFibers);
    return why;
  });
}

}  // namespace rounds

inline const char *fibers_pass_rounds(void) { return rounds::run(); }

// An exception thrown and caught on a fiber's stack, through frames that
// have switched away and back in between (the stand-in unwinds a faulted
// thread so); and a fiber made to start afresh.
namespace starts {

os_fiber main, one;
int entries, caught, steps;

struct unwound {};

int deep(int depth) {
  if (depth == 0) {
    os_fiber_switch(&one, &main);
    throw unwound();
  }
  return deep(depth - 1) + 1;
}

void entry(void) {
  entries++;
  try {
    deep(8);
  } catch (const unwound &) {
    caught++;
  }
  for (;;) {
    steps++;
    os_fiber_switch(&one, &main);
  }
}

inline const char *run(void) {
  entries = caught = steps = 0;
  one = os_fiber();
  os_fiber *list[] = {&one};
  return on_fiber_thread(&main, [&]() -> const char * {
    if (!os_fibers_make(list, 1, kStack, entry)) return "no memory for the fiber";
    const char *why = nullptr;
    os_fiber_switch(&main, &one);  // to deep(0)
    os_fiber_switch(&main, &one);  // throws, catches, first step
    if (entries != 1 || caught != 1 || steps != 1) why = "not unwound on the fiber";
    os_fiber_switch(&main, &one);
    if (why == nullptr && (entries != 1 || steps != 2)) why = "a switch did not resume";
    if (why == nullptr && !os_fiber_restart(&one)) why = "restart refused";
    os_fiber_switch(&main, &one);  // to deep(0) again
    os_fiber_switch(&main, &one);
    if (why == nullptr && (entries != 2 || caught != 2 || steps != 3)) why = "did not restart";
    os_fibers_release(list, 1);
    return why;
  });
}

}  // namespace starts

inline const char *fibers_unwind_and_restart(void) { return starts::run(); }

// A fiber that uses nearly all its stack leaves the guard intact; a write
// to the guard is found. Under ASan the guard is poisoned instead.
namespace guard {

os_fiber main, one;

void entry(void) {
  volatile unsigned char use[kStack - ((size_t)8 << 10)];
  for (size_t i = 0; i < sizeof use; i++) use[i] = (unsigned char)i;
  for (;;) os_fiber_switch(&one, &main);
}

inline const char *run(void) {
  one = os_fiber();
  os_fiber *list[] = {&one};
  return on_fiber_thread(&main, [&]() -> const char * {
    if (!os_fibers_make(list, 1, kStack, entry)) return "no memory for the fiber";
    const char *why = nullptr;
    os_fiber_switch(&main, &one);
    if (one.stack_bytes < kStack) why = "a stack smaller than asked for";
    if (why == nullptr && !os_fiber_stack_intact(&one)) why = "a stack in bounds found overrun";
    if (why == nullptr && !CASES_ASAN) {
      one.stack_low[-1] = 0x55;
      if (os_fiber_stack_intact(&one)) why = "a write to the guard not found";
    }
    os_fibers_release(list, 1);
    return why;
  });
}

}  // namespace guard

inline const char *fibers_guard_finds_an_overrun(void) { return guard::run(); }

struct named_case {
  const char *name;
  const char *(*run)(void);
};

const named_case all_cases[] = {
    {"page_size_is_a_power_of_two", page_size_is_a_power_of_two},
    {"pages_commit_guard_commit", pages_commit_guard_commit},
    {"pages_reserve_a_gigabyte", pages_reserve_a_gigabyte},
    {"fibers_pass_rounds", fibers_pass_rounds},
    {"fibers_unwind_and_restart", fibers_unwind_and_restart},
    {"fibers_guard_finds_an_overrun", fibers_guard_finds_an_overrun},
};

}  // namespace os_cases

#endif
