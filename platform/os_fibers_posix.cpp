#include "platform/os_fibers.h"

#include "platform/os_pages.h"

#include <stdint.h>

#if !OS_FIBERS_OWN_SWITCH
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define OS_FIBERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OS_FIBERS_ASAN 1
#endif
#endif
#ifndef OS_FIBERS_ASAN
#define OS_FIBERS_ASAN 0
#endif
#if OS_FIBERS_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Each stack has a page below it for its guard, whose top words hold the
// pattern; the fibers of one os_fibers_make call lie in one reservation,
// above a page that stays inaccessible, so that the lowest stack cannot run
// into whatever lies below it.
#define GUARD_WORDS 32
#define GUARD_PATTERN 0x6b63617473206f4eull
#define COLOUR_STEP 64
#define COLOURS 64

namespace {

size_t round_to_pages(size_t bytes) {
  const size_t page = os_page_size();
  return (bytes + page - 1) / page * page;
}

uint64_t *guard_words(const os_fiber *f) {
  return reinterpret_cast<uint64_t *>(f->stack_low) - GUARD_WORDS;
}

}  // namespace

bool os_fiber_from_thread(os_fiber *self) {
#if !OS_FIBERS_OWN_SWITCH
  // swapcontext saves the thread's registers here when it first switches.
  if (self->context == nullptr) self->context = new ucontext_t;
#else
  (void)self;
#endif
  return true;
}

void os_fiber_to_thread(os_fiber *self) {
#if !OS_FIBERS_OWN_SWITCH
  delete static_cast<ucontext_t *>(self->context);
  self->context = nullptr;
#else
  (void)self;
#endif
}

bool os_fibers_make(os_fiber *const *fibers, int count, size_t stack_bytes, os_fiber_entry entry) {
  if (count <= 0) return true;
  const size_t page = os_page_size();
  const size_t stack = round_to_pages(stack_bytes);
  const size_t slot = page + stack;
  const size_t bytes = page + slot * (size_t)count;
  char *range = static_cast<char *>(os_pages_reserve(bytes));
  if (range == nullptr) return false;
  if (!os_pages_commit(range + page, bytes - page)) {
    os_pages_release(range, bytes);
    return false;
  }
  for (int i = 0; i < count; i++) {
    os_fiber *f = fibers[i];
    f->stack_low = range + page + slot * (size_t)i + page;
    f->stack_bytes = stack;
    f->colour = (size_t)(i % COLOURS) * COLOUR_STEP;
    f->entry = entry;
#if !OS_FIBERS_OWN_SWITCH
    f->context = new ucontext_t;
#endif
#if OS_FIBERS_ASAN
    __asan_poison_memory_region(f->stack_low - page, page);
#else
    for (int w = 0; w < GUARD_WORDS; w++) guard_words(f)[w] = GUARD_PATTERN;
#endif
    os_fiber_restart(f);
  }
  return true;
}

void os_fibers_release(os_fiber *const *fibers, int count) {
  if (count <= 0) return;
  const size_t page = os_page_size();
  const size_t slot = page + fibers[0]->stack_bytes;
  char *range = fibers[0]->stack_low - 2 * page;
  for (int i = 0; i < count; i++) {
    os_fiber *f = fibers[i];
#if OS_FIBERS_ASAN
    __asan_unpoison_memory_region(f->stack_low - page, page);
#endif
#if !OS_FIBERS_OWN_SWITCH
    delete static_cast<ucontext_t *>(f->context);
    f->context = nullptr;
#endif
    f->stack_low = nullptr;
    f->sp = nullptr;
  }
  os_pages_release(range, page + slot * (size_t)count);
}

bool os_fiber_restart(os_fiber *f) {
#if OS_FIBERS_OWN_SWITCH
  // The frame os_fiber_switch_stacks pops: six registers (rbp = 0 ends the
  // chain of frames for debuggers), the entry as the address to return to,
  // and a null return address for the entry, which never returns. The
  // stack pointer is then as right after a call: 8 below a multiple of 16.
  char *top = f->stack_low + f->stack_bytes - f->colour;
  void **sp = reinterpret_cast<void **>(top - 8 * sizeof(void *));
  for (int r = 0; r < 6; r++) sp[r] = nullptr;
  sp[6] = reinterpret_cast<void *>(f->entry);
  sp[7] = nullptr;
  f->sp = sp;
#else
  ucontext_t *context = static_cast<ucontext_t *>(f->context);
  getcontext(context);
  context->uc_stack.ss_sp = f->stack_low;
  context->uc_stack.ss_size = f->stack_bytes - f->colour;
  context->uc_link = nullptr;
  makecontext(context, f->entry, 0);
#endif
  return true;
}

bool os_fiber_stack_intact(const os_fiber *f) {
  if (OS_FIBERS_ASAN || f->stack_low == nullptr) return true;
  const uint64_t *words = guard_words(f);
  for (int w = 0; w < GUARD_WORDS; w++) {
    if (words[w] != GUARD_PATTERN) return false;
  }
  return true;
}

#if OS_FIBERS_OWN_SWITCH
// Saves the running fiber's callee-saved registers on its stack and its
// stack pointer in *save, loads the stack pointer `load` of another fiber,
// whose registers lie on its stack in the same order, and returns into it.
// Nothing else needs saving: the other registers do not survive a call
// anyway, and no fiber changes the floating-point control words, the only
// other state the ABI keeps across calls.
__attribute__((naked, noinline)) void os_fiber_switch_stacks(void ** /*save*/, void * /*load*/) {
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
#else
void os_fiber_switch(os_fiber *from, os_fiber *to) {
  swapcontext(static_cast<ucontext_t *>(from->context), static_cast<ucontext_t *>(to->context));
}
#endif
