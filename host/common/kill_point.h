// Named moments at which the program can be made to kill itself with
// SIGKILL, for the tests that show a kill at any moment loses no result
// and doubles none: TOVRIK_KILL_AT=<name> in the environment picks one.
// Without it, a kill point does nothing.
//
//   factor_line                after a factor line reached results.txt
//   summary:<file>             after the range's summary reached the file
//   rewrite                    before the work file is rewritten
//   rewritten                  after it is rewritten, before the checkpoint
//                              and its side file are removed
#ifndef TOVRIK_KILL_POINT_H
#define TOVRIK_KILL_POINT_H

void kill_point(const char *name);

#endif
