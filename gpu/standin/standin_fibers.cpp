// The fibers of a worker, on which the threads of its blocks run once they
// meet: their stacks, made in chunks and kept, the guard below each, the
// frame a fiber starts from and the switch between them; under TSan, the
// contexts a block's fibers hold while it runs.
#include "gpu/standin/standin_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

// A kernel thread's stack. Device code keeps small frames (a GPU gives a
// thread 1 KiB by default); the sanitizers' frames are several times
// larger. Below each stack lies a guard area: poisoned under ASan, else
// ending in a pattern that is checked when the block ends, as guard pages
// for every thread of every worker would cost two memory mappings each.
#define FIBER_STACK_BYTES ((size_t)(STANDIN_ASAN || STANDIN_TSAN ? 256 : 64) << 10)
#define FIBER_GUARD_BYTES ((size_t)4096)
#define FIBER_CANARY_WORDS 32
#define FIBER_CANARY 0x6b63617473206f4eull
#define FIBERS_PER_CHUNK 64

namespace standin {
namespace {

uint64_t *fiber_canary(fiber *f) {
  return reinterpret_cast<uint64_t *>(f->stack - FIBER_CANARY_WORDS * sizeof(uint64_t));
}

// Makes the fiber start at fiber_main when it is next switched to.
void restart_fiber(fiber *f) {
#if STANDIN_UCONTEXT
  getcontext(&f->context);
  f->context.uc_stack.ss_sp = f->stack;
  f->context.uc_stack.ss_size = FIBER_STACK_BYTES - f->colour;
  f->context.uc_link = nullptr;
  makecontext(&f->context, fiber_main, 0);
#else
  // The frame switch_stacks pops: six registers (rbp = 0 ends the chain of
  // frames for debuggers), fiber_main as the address to return to, and a
  // null return address for fiber_main, which never returns. The stack
  // pointer is then as right after a call: 8 below a multiple of 16.
  char *top = f->stack + FIBER_STACK_BYTES - f->colour;
  void **sp = reinterpret_cast<void **>(top - 8 * sizeof(void *));
  for (int r = 0; r < 6; r++) sp[r] = nullptr;
  sp[6] = reinterpret_cast<void *>(&fiber_main);
  sp[7] = nullptr;
  f->sp = sp;
#endif
}

}  // namespace

#if !STANDIN_UCONTEXT
// Saves the running fiber's callee-saved registers on its stack and its
// stack pointer in *save, loads the stack pointer `load` of another fiber,
// whose registers lie on its stack in the same order, and returns into it.
// Nothing else needs saving: the other registers do not survive a call
// anyway, and no fiber changes the floating-point control words, the only
// other state the ABI keeps across calls.
__attribute__((naked, noinline)) void switch_stacks(void ** /*save*/, void * /*load*/) {
  __asm__(
      "pushq %rbp\n\t"
      "pushq %rbx\n\t"
      "pushq %r12\n\t"
      "pushq %r13\n\t"
      "pushq %r14\n\t"
      "pushq %r15\n\t"
      "movq %rsp, (%rdi)\n\t"
      "movq %rsi, %rsp\n\t"
      "popq %r15\n\t"
      "popq %r14\n\t"
      "popq %r13\n\t"
      "popq %r12\n\t"
      "popq %rbx\n\t"
      "popq %rbp\n\t"
      "ret\n\t");
}
#endif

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

// Fibers for threads up to n, in chunks of one mapping each, whose pages
// the kernel provides as the stacks first touch them.
bool add_fibers(block_exec &b, int n) {
  while ((int)b.fibers.size() < n) {
    const size_t slot = FIBER_GUARD_BYTES + FIBER_STACK_BYTES;
    void *chunk = mmap(nullptr, slot * FIBERS_PER_CHUNK, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (chunk == MAP_FAILED) return false;
    for (int i = 0; i < FIBERS_PER_CHUNK; i++) {
      fiber *f = new fiber;
      char *guard = static_cast<char *>(chunk) + slot * (size_t)i;
      f->stack = guard + FIBER_GUARD_BYTES;
      // Stacks lie a multiple of the page size apart: started at one top,
      // the hot frames of all fibers (the registers a switch loads first)
      // would share a single set of the first-level cache.
      f->colour = (size_t)(b.fibers.size() % 64) * 64;
      f->asan_bottom = f->stack;
      f->asan_bytes = FIBER_STACK_BYTES;
      if (STANDIN_ASAN) {
        asan_poison(guard, FIBER_GUARD_BYTES);
      } else {
        for (int w = 0; w < FIBER_CANARY_WORDS; w++) fiber_canary(f)[w] = FIBER_CANARY;
      }
      restart_fiber(f);
      b.fibers.push_back(f);
    }
  }
  return true;
}

// The guards of a block's fibers, once its threads have ended. Under ASan
// they are poisoned instead, and ASan reports an overrun itself.
void check_fiber_stacks(const block_exec &b) {
  if (STANDIN_ASAN) return;
  for (int i = 0; i < b.n; i++) {
    if (i == b.main_thread) continue;
    const uint64_t *canary = fiber_canary(b.fibers[(size_t)i]);
    for (int w = 0; w < FIBER_CANARY_WORDS; w++) {
      if (canary[w] != FIBER_CANARY) {
        fprintf(stderr, "CUDA stand-in: thread %d of a block overran its stack of %zu KiB\n", i,
                FIBER_STACK_BYTES >> 10);
        abort();
      }
    }
  }
}

}  // namespace standin
