// Where a range stops when a stop was requested (Ctrl-C, SIGTERM): after the
// class at hand, once its checkpoint is written, so that the next start
// resumes the range right after it.
#ifndef TOVRIK_RANGE_STOP_H
#define TOVRIK_RANGE_STOP_H

#include <stdint.h>

#include "host/run/report.h"

// Called by tf after class cls (of the classes up to last, k_min the range's
// first k) is done and its checkpoint handed over when checkpoints is set.
// When a stop was requested and a class that can hold factors is still to
// come, waits for the checkpoints to be written and prints where the next
// start resumes, as the checkpoint on disk says:
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; the checkpoint M60000991.ckp resumes
//   it at the next start
// when it is the checkpoint of this class, or, when the last ones failed,
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; the last checkpoint that was
//   written, M60000991.ckp after class 1200, resumes it from there at the next start
// or, when none of the range is there,
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; no checkpoint of it is on disk, so
//   the range restarts from its beginning at the next start
// or, without checkpoints,
//   stopped after class 1353 of M60000991 from 2^37 to 2^38; without a checkpoint the range
//   restarts from its beginning at the next start
// and returns 1: tf then ends with TF_STOPPED. Else 0, and a range whose last
// class is done ends as usual.
int stop_after_class(const report_sink *sink, unsigned int exp, int bit_min, int bit_max,
                     uint64_t k_min, int cls, int last, bool checkpoints);

#endif
