/*
 * Routes SIGINT and SIGTERM through one signal handler to a callback held in a lock-free atomic,
 * and offers that callback output and exit calls that go around stdio's buffers and exit-time
 * cleanup.
 */
#include "platform/os_console.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static std::atomic<os_stop_handler> installed(nullptr);
static_assert(std::atomic<os_stop_handler>::is_always_lock_free,
              "the signal handler reads the handler");

static void on_signal(int signal_number) {
  int saved = errno;
  os_stop_handler handler = installed.load();
  if (handler != nullptr) handler(signal_number == SIGINT ? OS_STOP_INTERRUPT : OS_STOP_TERMINATE);
  errno = saved;
}

void os_stop_handler_install(os_stop_handler handler) {
  // Stored before sigaction registers on_signal, so a signal arriving right after registration
  // already finds the callback.
  installed.store(handler);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
}

void os_console_write(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, since retrying without progress could spin forever inside
    // a signal handler.
    if (n <= 0) return;
    // write may take only part: after 3 of 10 bytes, the next pass offers the remaining 7.
    text += n;
    length -= (size_t)n;
  }
}

void os_exit_now(int code) { _exit(code); }

// Line buffering: a log file or a pipe would otherwise get whole buffers
// only. stderr is unbuffered already.
void os_output_setup(void) { setvbuf(stdout, NULL, _IOLBF, BUFSIZ); }
