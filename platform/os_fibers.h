// Fibers: contexts of execution that a thread switches between by its own
// calls, each on a stack of its own, never two of them at once. The thread
// adopts its own stack as a fiber first (the one it starts the others from
// and comes back to), makes fibers that start at an entry function, and
// switches from the fiber it runs to another one.
//
// On POSIX on x86-64 a switch is a few instructions of our own: it pushes
// the callee-saved registers on the running stack and pops the other
// fiber's; elsewhere, or built with TOVRIK_STANDIN_UCONTEXT, it is
// swapcontext, which also saves the signal mask with a system call on every
// switch. On Windows they are the system's fibers (CreateFiberEx,
// SwitchToFiber): its ABI keeps more registers across calls (XMM6-15) and
// the system keeps the running stack's limits in the thread's block, which
// unwinding and stack growth rely on.
//
// The stacks are the layer's. Below each lies a guard: a pattern that
// os_fiber_stack_intact checks, as a guard page for every fiber would cost
// the system a mapping of its own each. Under ASan the guard is poisoned
// instead, and ASan reports an access to it at once.
#ifndef TOVRIK_OS_FIBERS_H
#define TOVRIK_OS_FIBERS_H

#include <stddef.h>

#if !defined(_WIN32) && defined(__x86_64__) && !defined(TOVRIK_STANDIN_UCONTEXT)
#define OS_FIBERS_OWN_SWITCH 1
#else
#define OS_FIBERS_OWN_SWITCH 0
#endif

// Where a fiber starts; it never returns.
typedef void (*os_fiber_entry)(void);

struct os_fiber {
  void *sp = nullptr;       // the own switch: the stack pointer while switched out
  void *context = nullptr;  // swapcontext's context; on Windows the fiber
  // The bytes a fiber may use, [stack_low, stack_low + stack_bytes); null
  // for a thread's own stack, and on Windows until the fiber first runs
  // (the system places the stack).
  char *stack_low = nullptr;
  size_t stack_bytes = 0;
  size_t colour = 0;  // bytes left unused at the stack's top
  os_fiber_entry entry = nullptr;
  bool converted = false;  // Windows: os_fiber_from_thread made the thread a fiber
};

// Makes the calling thread's own stack the fiber `self`, which the thread
// runs from then on; false when the system has no memory for it. Again for
// an adopted `self`, it does nothing.
bool os_fiber_from_thread(os_fiber *self);

// Ends what os_fiber_from_thread did, on the same thread, running `self`.
void os_fiber_to_thread(os_fiber *self);

// Makes `count` fibers, each with a stack of at least `stack_bytes`, that
// start at `entry` when first switched to; false (and none made) when there
// is no memory for them. The fibers of one call are released together.
// Their stacks' tops lie 64 bytes apart over the 4 KiB of a page: started
// at the same offset, the hot frames of all fibers (the registers a switch
// loads first) would share a single set of the first-level cache.
bool os_fibers_make(os_fiber *const *fibers, int count, size_t stack_bytes, os_fiber_entry entry);

// Releases fibers made by one os_fibers_make call, all `count` of them;
// none of them may be running.
void os_fibers_release(os_fiber *const *fibers, int count);

// Makes a fiber that is not running start afresh at its entry when it is
// next switched to; what ran on it is dropped, without unwinding. False
// when there is no memory for it (Windows makes the fiber anew), and the
// fiber is then as released.
bool os_fiber_restart(os_fiber *f);

// False when something has written to the guard below the fiber's stack,
// as a thread that used more stack than it has does.
bool os_fiber_stack_intact(const os_fiber *f);

// Switches from `from`, the fiber that runs, to `to`; returns when a switch
// comes back to `from`.
#if OS_FIBERS_OWN_SWITCH
void os_fiber_switch_stacks(void **save, void *load);  // os_fibers_posix.cpp
inline void os_fiber_switch(os_fiber *from, os_fiber *to) {
  os_fiber_switch_stacks(&from->sp, to->sp);
}
#else
void os_fiber_switch(os_fiber *from, os_fiber *to);
#endif

#endif
