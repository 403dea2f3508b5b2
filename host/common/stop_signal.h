// Stopping a run on request. A volunteer ends a run of days with Ctrl-C
// (SIGINT), a service manager or a shutdown with SIGTERM. The first of these
// signals asks the run to stop after the class at hand, so that its
// checkpoint resumes it at the next start; a second one stops the program at
// once. Every layer sees this: the class loop and the assignment loop ask
// whether a stop was requested, and the file writers hold off the immediate
// stop while they replace a file.
#ifndef TOVRIK_STOP_SIGNAL_H
#define TOVRIK_STOP_SIGNAL_H

#include <signal.h>

// Installs the handlers of SIGINT and SIGTERM (with SA_RESTART, so that no
// read or write of the program fails with EINTR; its sleeps end early and
// are taken up again). The first signal prints
//   SIGINT received: stopping after the class at hand (another one stops at once)
// and sets the request; a second one (of either kind) prints
//   SIGTERM received again: stopped at once
// and ends the program with exit code 128 + its number, unless a file is
// being replaced: then as soon as that is done.
void stop_signals_install(void);

// The number of the signal that asked for the stop, 0 while none did.
int stop_requested(void);

// The exit code of a program that stopped on request: 128 + the signal's
// number (130 for SIGINT, 143 for SIGTERM), what a shell reports for a
// program such a signal ended.
int stop_exit_code(void);

// Sets or clears the request as a first signal would, without the signal:
// for the tests.
void stop_request_set(int signal_number);

// Holds off the immediate stop of a second signal while a file is replaced
// (a temporary file written, flushed and renamed), so that no half-written
// temporary file is left behind; the first signal's request is not
// affected. Holds nest. On the release of the outermost hold, a second
// signal that came meanwhile ends the program there and then.
void stop_hold_begin(void);
void stop_hold_end(void);

#endif
