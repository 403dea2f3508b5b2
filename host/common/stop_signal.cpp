// The handler may run on any thread of the process (the CPU build's device
// has worker threads; on Windows it has a thread of its own), so blocking
// the requests in the thread that replaces a file would not hold them off:
// the hold is a count the handler reads. The handler and the end of a hold
// each first publish their own part (the pending immediate stop, the lower
// count) and then read the other's, in sequential order, so that at least
// one of them sees both and ends the program.
#include "host/common/stop_signal.h"

#include <stdio.h>

#include <atomic>

#include "platform/os_clock.h"
#include "platform/os_console.h"

// The request too is an atomic: the handler that sets it may run on a
// worker thread while the class loop's thread reads it, and a lock-free
// atomic is as safe in a signal handler as a sig_atomic_t.
static std::atomic<int> requested(0);
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");
static std::atomic<int> hold_depth(0);
// The request that ends the program at once (its os_stop_kind + 1), 0 while
// none came.
static std::atomic<int> stop_now(0);

static int stop_number(os_stop_kind kind) {
  return kind == OS_STOP_INTERRUPT ? STOP_INTERRUPT : STOP_TERMINATE;
}

// Only what the handler may call from here on: the layer's write and exit.
static const char *stop_text(os_stop_kind kind) {
  switch (kind) {
    case OS_STOP_INTERRUPT: return "SIGINT received again: stopped at once\n";
    case OS_STOP_TERMINATE: return "SIGTERM received again: stopped at once\n";
    case OS_STOP_CONSOLE_CLOSED: return "the console was closed: stopped at once\n";
    case OS_STOP_LOGOFF: return "the user logs off: stopped at once\n";
    case OS_STOP_SHUTDOWN: return "the system shuts down: stopped at once\n";
  }
  return "stopped at once\n";
}

[[noreturn]] static void end_at_once(os_stop_kind kind) {
  os_console_write(stop_text(kind));
  os_exit_now(128 + stop_number(kind));
}

static void on_stop_request(os_stop_kind kind) {
  const bool session_ends = kind != OS_STOP_INTERRUPT && kind != OS_STOP_TERMINATE;
  int none = 0;
  if (requested.compare_exchange_strong(none, stop_number(kind)) && !session_ends) {
    os_console_write(kind == OS_STOP_INTERRUPT ? "SIGINT" : "SIGTERM");
    os_console_write(" received: stopping after the class at hand (another one stops at once)\n");
    return;
  }
  stop_now.store((int)kind + 1);
  if (hold_depth.load() == 0) end_at_once(kind);
  // The end of the hold ends the program. The end of a session is handled
  // on a thread of its own, which must not return meanwhile: Windows would
  // end the process at once.
  if (session_ends) {
    for (;;) os_sleep_milliseconds(1000);
  }
}

void stop_signals_install(void) { os_stop_handler_install(on_stop_request); }

int stop_requested(void) { return requested.load(); }

int stop_exit_code(void) { return 128 + requested.load(); }

void stop_request_set(int number) { requested.store(number); }

void stop_hold_begin(void) { hold_depth.fetch_add(1); }

void stop_hold_end(void) {
  if (hold_depth.fetch_sub(1) != 1) return;
  int pending = stop_now.load();
  if (pending == 0) return;
  // Not in the handler here: what the program printed goes out first.
  fflush(stdout);
  end_at_once((os_stop_kind)(pending - 1));
}
