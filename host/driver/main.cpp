// The entry point: command line, start-up, the assignment loop, clean-up.
// Exit codes: 0 for help, the timer tests, the full self-test and every
// normal end of the loop; 1 for every error that ends the program early
// (another tovrik running in the folder among them); 128 + the signal's
// number for a run stopped on request, 130 for Ctrl-C (SIGINT) and 143 for
// SIGTERM, as a shell reports a program such a signal ended.
#include <stdio.h>
#include <string.h>

#include "host/common/mystuff.h"
#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "host/driver/assignment_loop.h"
#include "host/driver/cmdline.h"
#include "host/driver/device_setup.h"
#include "host/driver/instance_lock.h"
#include "host/driver/selftest.h"
#include "host/run/tf.h"

int main(int argc, char **argv) {
  // Volunteers run for days with the output redirected to a log file: line
  // buffering there too, so that a kill or a crash loses no finished line.
  setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
  cmdline_options options;
  switch (parse_command_line(argc, argv, &options)) {
    case CMDLINE_HELP: print_usage(argv[0]); return 0;
    case CMDLINE_VERSION: print_version_line(); return 0;
    case CMDLINE_TIMERTEST: timer_test(); return 0;
    case CMDLINE_SLEEPTEST: sleep_test(); return 0;
    case CMDLINE_ERROR: return 1;
    default: break;
  }
  // Runs that write results, checkpoints or the work file: one per folder,
  // and Ctrl-C ends them after the class at hand. The full self-test writes
  // none of these, may run beside a run, and a Ctrl-C ends it at once.
  if (options.mode != MODE_SELFTEST_FULL) {
    if (claim_folder() != 0) return 1;
    stop_signals_install();
  }

  mystuff_t mystuff;
  memset(&mystuff, 0, sizeof mystuff);
  mystuff.mode = options.mode;
  if (device_setup(options.device, &mystuff) != 0) return 1;

  if (mystuff.mode == MODE_SELFTEST_FULL) {
    if (run_selftest(&mystuff, SELFTEST_FULL) == TF_FATAL) return 1;
    device_cleanup(&mystuff);
    return 0;
  }
  printf("running a simple selftest...\n");
  mystuff.mode = MODE_SELFTEST_SHORT;
  if (run_selftest(&mystuff, SELFTEST_SHORT) != 0) return 1;
  mystuff.mode = MODE_NORMAL;

  int exit_code = assignment_loop(&default_stage_ops, &mystuff, &options);
  if (exit_code != 0) return exit_code;
  device_cleanup(&mystuff);
  return 0;
}
