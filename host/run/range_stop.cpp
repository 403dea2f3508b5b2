#include "host/run/range_stop.h"

#include "host/common/stop_signal.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_writer.h"
#include "host/run/k_range.h"
#include "host/run/report.h"

int stop_after_class(const report_sink *sink, unsigned int exp, int bit_min, int bit_max,
                     uint64_t k_min, int cls, int last, bool checkpoints) {
  if (stop_requested() == 0) return 0;
  int more = 0;
  for (int c = cls + 1; c <= last && !more; c++) {
    more = class_can_hold_factors(exp, k_min + (uint64_t)c);
  }
  if (!more) return 0;
  // The compact progress line ends first.
  report_classes_done(sink);
  if (checkpoints) {
    // The line says where the next start resumes: what is on disk once every
    // checkpoint handed over is written, read back, since the checkpoints of
    // the last classes (or all of them) may have failed, or been held back
    // for the side file.
    checkpoint_settle();
    char name[64];
    checkpoint_name(exp, name, sizeof name);
    int written = -1, factors = 0;
    if (!load_checkpoint(exp, bit_min, bit_max, &written, &factors)) {
      report_line(
          "stopped after class %d of M%u from 2^%d to 2^%d; no checkpoint of it is on disk, so the "
          "range restarts from its beginning at the next start\n",
          cls, exp, bit_min, bit_max);
    } else if (written != cls) {
      report_line(
          "stopped after class %d of M%u from 2^%d to 2^%d; the last checkpoint that was written, "
          "%s after class %d, resumes it from there at the next start\n",
          cls, exp, bit_min, bit_max, name, written);
    } else {
      report_line(
          "stopped after class %d of M%u from 2^%d to 2^%d; the checkpoint %s resumes it at the "
          "next start\n",
          cls, exp, bit_min, bit_max, name);
    }
  } else {
    report_line(
        "stopped after class %d of M%u from 2^%d to 2^%d; without a checkpoint the range restarts "
        "from its beginning at the next start\n",
        cls, exp, bit_min, bit_max);
  }
  return 1;
}
