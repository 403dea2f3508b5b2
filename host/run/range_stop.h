// Where a range stops when a stop was requested (Ctrl-C, SIGTERM): after the
// class at hand, once its checkpoint is written, so that the next start
// resumes the range right after it.
#ifndef TOVRIK_RANGE_STOP_H
#define TOVRIK_RANGE_STOP_H

#include <stdint.h>

#include "host/run/report.h"

// Called by tf after class cls (of the classes up to last, k_min the range's
// first k) is done and checkpointed when checkpoints is set. When a stop was
// requested and a class that can hold factors is still to come, prints
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; the checkpoint M60000991.ckp resumes
//   it at the next start
// or, without checkpoints,
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; without a checkpoint the range
//   restarts from its beginning at the next start
// and returns 1: tf then ends with TF_STOPPED. Else 0, and a range whose last
// class is done ends as usual.
int stop_after_class(const report_sink *sink, unsigned int exp, int bit_min, int bit_max,
                     uint64_t k_min, int cls, int last, bool checkpoints);

#endif
