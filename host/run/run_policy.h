// What each kind of run means, decided here once: the rest of the program
// asks the policy of its run, never which kind of run it is.
//   - a normal run shows every line, records every result, keeps
//     checkpoints, overlaps short classes and stops on request;
//   - the short self-test at every start shows nothing but its failures and
//     records nothing;
//   - the full self-test (-st) shows every line and records nothing.
#ifndef TOVRIK_RUN_POLICY_H
#define TOVRIK_RUN_POLICY_H

enum run_mode { RUN_NORMAL, RUN_SELFTEST_SHORT, RUN_SELFTEST_FULL };

struct run_policy {
  // One run per folder, and a stop request ends it after the class at hand
  // (the full self-test writes no file and a Ctrl-C ends it at once).
  bool claims_folder;
  // The run's lines are shown; without, only the errors and the
  // self-test's failures are.
  bool shown;
  // Results go to the record files; a factor is first proved by the host,
  // and StopAfterFactor=2 gives the "(partially tested)" summary.
  bool recorded;
  // Checkpoints are resumed and written (with Checkpoints=1).
  bool checkpointed;
  // Short classes overlap, and the host sieve starts the next class ahead.
  bool overlapped;
  // A stop request and StopAfterFactor=2 end a range after a class.
  bool stoppable;
  // Each range is a known factor's window, with a verdict on its factor.
  bool selftest;
  // Each passed verdict is shown ("selftest for M... passed!").
  bool shows_passes;
  // The progress line shows the ETA, and the host sieve's depth is tuned.
  bool shows_eta;
  bool tunes_sieve;
  // The end of a progress line in compact print mode: rewritten in place
  // ("\r"), or run on (""), the self-test's lines being short.
  const char *compact_line_end;
};

// The policy of a kind of run: one constant row each.
const run_policy *policy_of(run_mode mode);

#endif
