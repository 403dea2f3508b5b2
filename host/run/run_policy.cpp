#include "host/run/run_policy.h"

static const run_policy policies[] = {
    // claims, shown, recorded, checkpointed, overlapped, stoppable, selftest,
    //   shows passes, ETA, tunes, compact end
    {true, true, true, true, true, true, false, false, true, true, "\r"},      // normal
    {true, false, false, false, false, false, true, false, false, false, ""},  // short self-test
    {false, true, false, false, false, false, true, true, false, true, ""},    // full self-test
};

const run_policy *policy_of(run_mode mode) { return &policies[mode]; }
