// A checkpoint file through load_checkpoint: a file it accepts is exactly
// what save_checkpoint writes for the class and count it read.
#include <stdint.h>
#include <string.h>

#include <string>

#include "host/files/checkpoint.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_enter_scratch_dir();
  fuzz_write("M50804297.ckp", data, size);
  int cls = 0, factors = 0;
  if (load_checkpoint(50804297, 67, 68, &cls, &factors) == 1) {
    if (cls < 0 || cls >= 4620 || factors < 0) abort();
    char line[160];
    int n = checkpoint_line(line, sizeof line, 50804297, 67, 68, cls, factors);
    if ((size_t)n != size || memcmp(line, data, size) != 0) abort();
  }
  return 0;
}
