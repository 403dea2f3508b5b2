#include "platform/os_fibers.h"

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// The system makes each fiber's stack: committed for the size asked and a
// page more for the guard pattern, with as much again reserved beyond, into
// which the system grows the stack past its guard page before it raises a
// stack overflow. The pattern lies below the bytes asked for, or at the
// lowest committed address if the system placed the stack otherwise.
// No fiber changes the floating-point control words, so neither the
// thread nor the fibers ask for FIBER_FLAG_FLOAT_SWITCH; the registers the
// ABI keeps across calls, XMM6-15 among them, every switch saves anyway.
#define GUARD_WORDS 32
#define GUARD_PATTERN 0x6b63617473206f4eull
#define COLOUR_STEP 64
#define COLOURS 64

namespace {

// The running thread's block, which on x64 GS points at; NtCurrentTeb does
// the same, but GCC takes its read of segment offset 0 for an access out of
// an array's bounds.
NT_TIB *thread_block(void) {
  NT_TIB *tib;
  __asm__("movq %%gs:%c1, %0" : "=r"(tib) : "i"(offsetof(NT_TIB, Self)));
  return tib;
}

uint64_t *guard_words(const os_fiber *f) {
  return reinterpret_cast<uint64_t *>(f->stack_low) - GUARD_WORDS;
}

// Where every fiber starts: learns the stack the system gave it from the
// thread's block, writes the guard, leaves the colour unused and goes on
// at the entry.
void CALLBACK fiber_start(void *parameter) {
  os_fiber *f = static_cast<os_fiber *>(parameter);
  const NT_TIB *tib = thread_block();
  char *base = static_cast<char *>(tib->StackBase);
  char *limit = static_cast<char *>(tib->StackLimit);
  char *low = base - f->stack_bytes;
  char *guard = low - GUARD_WORDS * sizeof(uint64_t);
  if (guard < limit) {
    guard = limit;
    low = guard + GUARD_WORDS * sizeof(uint64_t);
  }
  f->stack_low = low;
  for (int w = 0; w < GUARD_WORDS; w++) guard_words(f)[w] = GUARD_PATTERN;
  char *colour = static_cast<char *>(__builtin_alloca(f->colour + 1));
  __asm__ volatile("" : : "r"(colour) : "memory");
  f->entry();
}

bool create(os_fiber *f) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  const size_t commit = (f->stack_bytes + page - 1) / page * page + page;
  f->stack_low = nullptr;
  f->context = CreateFiberEx(commit, 2 * commit, 0, fiber_start, f);
  return f->context != nullptr;
}

}  // namespace

bool os_fiber_from_thread(os_fiber *self) {
  if (self->context != nullptr) return true;
  self->context = ConvertThreadToFiberEx(nullptr, 0);
  if (self->context != nullptr) {
    self->converted = true;
    return true;
  }
  // A thread that is a fiber already is adopted as it is, and stays one.
  if (GetLastError() != ERROR_ALREADY_FIBER) return false;
  self->context = thread_block()->FiberData;
  self->converted = false;
  return true;
}

void os_fiber_to_thread(os_fiber *self) {
  if (self->converted) ConvertFiberToThread();
  self->context = nullptr;
  self->converted = false;
}

bool os_fibers_make(os_fiber *const *fibers, int count, size_t stack_bytes, os_fiber_entry entry) {
  for (int i = 0; i < count; i++) {
    os_fiber *f = fibers[i];
    f->stack_bytes = stack_bytes;
    f->colour = (size_t)(i % COLOURS) * COLOUR_STEP;
    f->entry = entry;
    if (!create(f)) {
      os_fibers_release(fibers, i);
      return false;
    }
  }
  return true;
}

void os_fibers_release(os_fiber *const *fibers, int count) {
  for (int i = 0; i < count; i++) {
    DeleteFiber(fibers[i]->context);
    fibers[i]->context = nullptr;
    fibers[i]->stack_low = nullptr;
  }
}

// A fiber's start cannot be set again: it is made anew, on a new stack.
bool os_fiber_restart(os_fiber *f) {
  DeleteFiber(f->context);
  return create(f);
}

bool os_fiber_stack_intact(const os_fiber *f) {
  if (f->stack_low == nullptr) return true;  // has not run
  const uint64_t *words = guard_words(f);
  for (int w = 0; w < GUARD_WORDS; w++) {
    if (words[w] != GUARD_PATTERN) return false;
  }
  return true;
}

void os_fiber_switch(os_fiber *from, os_fiber *to) {
  (void)from;
  SwitchToFiber(to->context);
}
