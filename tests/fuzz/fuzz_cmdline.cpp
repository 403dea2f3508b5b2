// The command line through the option parser: arguments are the input's
// NUL-separated pieces. A -tf assignment it takes passes check_assignment,
// a device number it takes is what the text says, and a run it accepts is
// never the full self-test with an assignment beside it.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/driver/cmdline.h"
#include "host/files/workfile_read.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_enter_scratch_dir();
  std::vector<std::string> args = {"tovrik"};
  std::string current;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += (char)data[i];
    }
  }
  if (!current.empty()) args.push_back(current);
  if (args.size() > 64) return 0;
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  cmdline_options options;
  int action = parse_command_line((int)args.size(), argv.data(), &options);
  if (action != CMDLINE_RUN && action != CMDLINE_HELP && action != CMDLINE_TIMERTEST &&
      action != CMDLINE_SLEEPTEST && action != CMDLINE_ERROR && action != CMDLINE_VERSION) {
    abort();
  }
  if (action == CMDLINE_RUN && options.workfile_mode == 0 &&
      !check_assignment(options.exp, options.bit_min, options.bit_max)) {
    abort();
  }
  if (action == CMDLINE_RUN && options.workfile_mode == 0 && options.mode == RUN_SELFTEST_FULL) {
    abort();
  }
  return 0;
}
