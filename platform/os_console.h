// The program's console: the requests to stop that reach it from outside
// (Ctrl-C, a termination request, the end of the console or the session),
// the output that a handler of them may write, the immediate end of the
// process, and the set-up of standard output.
#ifndef TOVRIK_OS_CONSOLE_H
#define TOVRIK_OS_CONSOLE_H

enum os_stop_kind {
  // Ctrl-C: SIGINT on POSIX, CTRL_C_EVENT on Windows.
  OS_STOP_INTERRUPT,
  // A request to terminate: SIGTERM on POSIX (a service manager, kill, a
  // shutdown), CTRL_BREAK_EVENT on Windows (Ctrl-Break, or a program that
  // sends it to the process group).
  OS_STOP_TERMINATE,
  // Windows only: the console window was closed, the user logs off, the
  // system shuts down. Windows ends the process a few seconds after such a
  // request, or as soon as its handler returns.
  OS_STOP_CONSOLE_CLOSED,
  OS_STOP_LOGOFF,
  OS_STOP_SHUTDOWN,
};

// Called with each request. On POSIX it runs as a signal handler, on any
// thread, with both signals blocked meanwhile (a second request waits for
// the first to be noted) and errno kept for the interrupted code: it may
// use only async-signal-safe calls, lock-free atomics and the two
// functions below. On Windows it runs on a thread of its own that the
// system starts; a handler of the last three kinds should not return
// before it has ended the process.
typedef void (*os_stop_handler)(os_stop_kind kind);

// Installs the handler for every kind of request. On POSIX the signals'
// handlers are installed with SA_RESTART, so that no read or write of the
// program fails with EINTR (its sleeps end early and are taken up again).
void os_stop_handler_install(os_stop_handler handler);

// Writes the text to standard output at once, past the C library's buffer
// (async-signal-safe: write on POSIX, WriteFile on the C runtime's handle of
// standard output on Windows). Errors are ignored: there is no one to tell.
void os_console_write(const char *text);

// Ends the process at once with this exit code, without flushing or
// cleaning up anything (async-signal-safe).
[[noreturn]] void os_exit_now(int code);

// The set-up of standard output and standard error at the start of main():
// the bytes written are the ones printed (no "\r\n" for "\n" on Windows),
// and every finished line reaches the console, file or pipe when it is
// printed, so that a kill or a crash loses none of a run that goes on for
// days with its output redirected to a log file.
void os_output_setup(void);

#endif
