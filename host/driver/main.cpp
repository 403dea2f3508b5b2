// The entry point: command line, start-up, the assignment loop, clean-up.
// Exit codes: 0 for help, the timer tests, the full self-test and every
// normal end of the loop; 1 for every error that ends the program early
// (another tovrik running in the folder among them); 128 + the signal's
// number for a run stopped on request, 130 for Ctrl-C (SIGINT) and 143 for
// SIGTERM, as a shell reports a program such a signal ended.
#include <stdio.h>
#include <string.h>

#include "host/common/stop_signal.h"
#include "host/common/timer.h"
#include "host/driver/assignment_loop.h"
#include "host/driver/cmdline.h"
#include "host/driver/device_setup.h"
#include "host/driver/instance_lock.h"
#include "host/driver/record_list.h"
#include "host/driver/selftest.h"
#include "host/run/tf.h"
#include "platform/os_console.h"

int main(int argc, char **argv) {
  // Volunteers run for days with the output redirected to a log file: every
  // finished line goes out there too, so that a kill or a crash loses none.
  os_output_setup();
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
  const run_policy *program = policy_of(options.mode);
  if (program->claims_folder) {
    if (claim_folder() != 0) return 1;
    stop_signals_install();
  }

  settings config;
  device_facts device;
  class_pipeline pipeline;
  memset(&config, 0, sizeof config);
  if (device_setup(options.device, &config, &device, &pipeline) != 0) return 1;
  writer_list writers;
  list_record_writers(&config, &writers);
  sieve_depth depth = sieve_depth_of(&config);
  tf_context context = {&config,   program, device.compute_capability_major,
                        &pipeline, &depth,  &writers};

  if (program->selftest) {
    if (run_selftest(&context, SELFTEST_FULL) == SELFTEST_FATAL) return 1;
    pipeline_release(&pipeline);
    return 0;
  }
  printf("running a simple selftest...\n");
  context.policy = policy_of(RUN_SELFTEST_SHORT);
  if (run_selftest(&context, SELFTEST_SHORT) != SELFTEST_ALL_PASSED) return 1;
  context.policy = program;

  int exit_code = assignment_loop(&default_stage_ops, &context, &options);
  if (exit_code != 0) return exit_code;
  pipeline_release(&pipeline);
  return 0;
}
