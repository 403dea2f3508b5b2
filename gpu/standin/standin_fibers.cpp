// The fibers of a worker, on which the threads of its blocks run once they
// meet: made in chunks and kept, on stacks of the platform layer, and
// checked for overrun stacks when a block ends; under TSan, the contexts a
// block's fibers hold while it runs.
#include "gpu/standin/standin_internal.h"

#include <stdio.h>
#include <stdlib.h>

// A kernel thread's stack. Device code keeps small frames (a GPU gives a
// thread 1 KiB by default); the sanitizers' frames are several times
// larger.
#define FIBER_STACK_BYTES ((size_t)(STANDIN_ASAN || STANDIN_TSAN ? 256 : 64) << 10)
#define FIBERS_PER_CHUNK 64

namespace standin {

#if STANDIN_TSAN
// TSan counts each fiber as a thread and allows only some 8000 at a time,
// fewer than the workers' fibers can be (a worker has as many as its
// largest block has threads). So a block's fibers hold TSan contexts only
// while it runs, taken from a pool for the whole process with a limit: a
// block that would exceed it waits until other workers' blocks have ended.
// A context keeps the record of calls of the fiber that used it last, so
// one whose fiber waits for its next thread (parked) goes only to a fiber
// that waits at that same point, and one that never ran (unused) only to a
// fiber that starts afresh; a fiber that finds no parked context restarts.
#define TSAN_FIBERS_AT_ONCE 4096

namespace {

struct tsan_pool {
  std::mutex m;
  std::condition_variable returned;
  int lent = 0;  // contexts that running blocks hold or will hold
  int live = 0;  // contexts that exist
  std::vector<void *> parked, unused;
};

tsan_pool &tsan_contexts(void) {
  static tsan_pool *pool = new tsan_pool;
  return *pool;
}

// Makes the fiber start at fiber_main when it is next switched to.
void restart_fiber(fiber *f) {
  if (!os_fiber_restart(&f->os)) {
    fprintf(stderr, "CUDA stand-in: no memory to restart a fiber\n");
    abort();
  }
}

void *pop_context(std::vector<void *> &from) {
  void *context = from.back();
  from.pop_back();
  return context;
}

}  // namespace

void lend_tsan_fibers(block_exec &b) {
  b.main.tsan_fiber = __tsan_get_current_fiber();
  const int need = b.n - 1 - b.main_thread;
  tsan_pool &p = tsan_contexts();
  std::unique_lock<std::mutex> lock(p.m);
  p.returned.wait(lock, [&] { return p.lent + need <= TSAN_FIBERS_AT_ONCE; });
  p.lent += need;
  for (int i = b.main_thread + 1; i < b.n; i++) {
    fiber *f = b.fibers[(size_t)i];
    if (f->ran) {
      if (!p.parked.empty()) {
        f->tsan_fiber = pop_context(p.parked);
        continue;
      }
      restart_fiber(f);
      f->ran = false;
    }
    if (!p.unused.empty()) {
      f->tsan_fiber = pop_context(p.unused);
      continue;
    }
    if (p.live >= TSAN_FIBERS_AT_ONCE) {
      // Below the limit a context is pooled: make room.
      __tsan_destroy_fiber(pop_context(p.parked));
      p.live--;
    }
    f->tsan_fiber = __tsan_create_fiber(0);
    p.live++;
  }
}

void return_tsan_fibers(block_exec &b) {
  tsan_pool &p = tsan_contexts();
  {
    std::lock_guard<std::mutex> lock(p.m);
    for (int i = b.main_thread + 1; i < b.n; i++) {
      fiber *f = b.fibers[(size_t)i];
      (f->ran ? p.parked : p.unused).push_back(f->tsan_fiber);
      f->tsan_fiber = nullptr;
    }
    p.lent -= b.n - 1 - b.main_thread;
  }
  p.returned.notify_all();
}
#endif

// Fibers for threads up to n, in chunks made together (one mapping on
// POSIX, whose pages the system provides as the stacks first touch them).
bool add_fibers(block_exec &b, int n) {
  if (!os_fiber_from_thread(&b.main.os)) return false;
  while ((int)b.fibers.size() < n) {
    fiber *chunk[FIBERS_PER_CHUNK];
    os_fiber *os[FIBERS_PER_CHUNK];
    for (int i = 0; i < FIBERS_PER_CHUNK; i++) {
      chunk[i] = new fiber;
      os[i] = &chunk[i]->os;
    }
    if (!os_fibers_make(os, FIBERS_PER_CHUNK, FIBER_STACK_BYTES, fiber_main)) {
      for (fiber *f : chunk) delete f;
      return false;
    }
    for (fiber *f : chunk) {
      f->asan_bottom = f->os.stack_low;
      f->asan_bytes = f->os.stack_bytes;
      b.fibers.push_back(f);
    }
  }
  return true;
}

// The guards below the stacks of a block's fibers, once its threads have
// ended. Under ASan they are poisoned instead, and ASan reports an overrun
// itself.
void check_fiber_stacks(const block_exec &b) {
  for (int i = 0; i < b.n; i++) {
    if (i == b.main_thread) continue;
    if (!os_fiber_stack_intact(&b.fibers[(size_t)i]->os)) {
      fprintf(stderr, "CUDA stand-in: thread %d of a block overran its stack of %zu KiB\n", i,
              FIBER_STACK_BYTES >> 10);
      abort();
    }
  }
}

}  // namespace standin
