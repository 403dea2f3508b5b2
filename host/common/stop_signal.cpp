// The handler may run on any thread of the process (the CPU build's device
// has worker threads), so blocking the signals in the thread that replaces a
// file would not hold them off: the hold is a count the handler reads. The
// handler and the end of a hold each first publish their own part (the
// pending signal, the lower count) and then read the other's, in sequential
// order, so that at least one of them sees both and ends the program.
#include "host/common/stop_signal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

// The request too is an atomic: the handler that sets it may run on a
// worker thread while the class loop's thread reads it, and a lock-free
// atomic is as safe in a handler as a sig_atomic_t.
static std::atomic<int> requested(0);
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");
static std::atomic<int> hold_depth(0);
static std::atomic<int> stop_now(0);

// Only async-signal-safe calls from here on: write, _exit.
static void write_text(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

static const char *signal_text(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

[[noreturn]] static void end_at_once(int signal_number) {
  write_text(signal_text(signal_number));
  write_text(" received again: stopped at once\n");
  _exit(128 + signal_number);
}

static void on_stop_signal(int signal_number) {
  int saved = errno;
  int none = 0;
  if (requested.compare_exchange_strong(none, signal_number)) {
    write_text(signal_text(signal_number));
    write_text(" received: stopping after the class at hand (another one stops at once)\n");
  } else {
    stop_now.store(signal_number);
    if (hold_depth.load() == 0) end_at_once(signal_number);
  }
  errno = saved;
}

void stop_signals_install(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits for the first to be noted.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
}

int stop_requested(void) { return requested.load(); }

int stop_exit_code(void) { return 128 + requested.load(); }

void stop_request_set(int signal_number) { requested.store(signal_number); }

void stop_hold_begin(void) { hold_depth.fetch_add(1); }

void stop_hold_end(void) {
  if (hold_depth.fetch_sub(1) != 1) return;
  int signal_number = stop_now.load();
  if (signal_number == 0) return;
  // Not in the handler here: what the program printed goes out first.
  fflush(stdout);
  end_at_once(signal_number);
}
