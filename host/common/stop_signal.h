// Stopping a run on request. A volunteer ends a run of days with Ctrl-C
// (SIGINT), a service manager or a shutdown with SIGTERM (on Windows:
// Ctrl-C, and Ctrl-Break for the termination request). The first of these
// requests asks the run to stop after the class at hand, so that its
// checkpoint resumes it at the next start; a second one stops the program at
// once. Every layer sees this: the class loop and the assignment loop ask
// whether a stop was requested, and the file writers hold off the immediate
// stop while they replace a file.
#ifndef TOVRIK_STOP_SIGNAL_H
#define TOVRIK_STOP_SIGNAL_H

// The numbers of the two requests, the POSIX signals' numbers, by which the
// messages name them and the exit code (128 + the number) tells them apart
// on every system.
#define STOP_INTERRUPT 2   // SIGINT, Ctrl-C
#define STOP_TERMINATE 15  // SIGTERM; Ctrl-Break on Windows

// Installs the handlers of the requests (with SA_RESTART on POSIX, so that
// no read or write of the program fails with EINTR; its sleeps end early and
// are taken up again). The first request prints
//   SIGINT received: stopping after the class at hand (another one stops at once)
// and sets the request; a second one (of either kind) prints
//   SIGTERM received again: stopped at once
// and ends the program with exit code 128 + its number, unless a file is
// being replaced: then as soon as that is done. On Windows the end of the
// console or the session (the window closed, the user logs off, the system
// shuts down) stops the program at once as a second request would, with
// exit code 143, since Windows ends the process a few seconds later: the
// checkpoint of the last class resumes it at the next start. It prints
//   the console was closed: stopped at once
// (or "the user logs off", "the system shuts down").
void stop_signals_install(void);

// The number of the request that asked for the stop (STOP_INTERRUPT or
// STOP_TERMINATE), 0 while none did.
int stop_requested(void);

// The exit code of a program that stopped on request: 128 + the request's
// number (130 for SIGINT, 143 for SIGTERM), what a shell reports for a
// program such a signal ended.
int stop_exit_code(void);

// Sets or clears the request as a first request would, without one: for
// the tests.
void stop_request_set(int number);

// Holds off the immediate stop of a second request while a file is
// replaced (a temporary file written, flushed and renamed), so that no
// half-written temporary file is left behind; the first request is not
// affected. Holds nest. On the release of the outermost hold, a second
// request that came meanwhile ends the program there and then.
void stop_hold_begin(void);
void stop_hold_end(void);

#endif
