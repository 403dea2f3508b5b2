// One work-file line through the reader and the rewriter: an accepted line
// rewritten with its own numbers stays as it was, and a rejected line is
// never changed by a rewrite.
#include <stdint.h>
#include <string.h>

#include <string>

#include "host/files/workfile_read.h"
#include "host/files/workfile_write.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_enter_scratch_dir();
  std::string line((const char *)data, size);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) return 0;
  line += "\n";
  fuzz_write("worktodo.ini", (const uint8_t *)line.data(), line.size());
  unsigned int exp = 0;
  int lo = 0, hi = 0;
  char id[ASSIGNMENT_ID_MAX + 1] = "";
  int found = get_next_assignment_id("worktodo.ini", &exp, &lo, &hi, id);
  if (found == 0) {
    if (modify_assignment("worktodo.ini", id, exp, lo, hi, lo) != 0) abort();
    if (fuzz_read("worktodo.ini") != fuzz_normalised_work_file(line)) abort();
    if (modify_assignment("worktodo.ini", id, exp, lo, hi, 0) != 0) abort();
    // A byte-order mark belongs to the file, not to the line: it stays.
    const std::string bom = "\xEF\xBB\xBF";
    if (fuzz_read("worktodo.ini") != (line.compare(0, 3, bom) == 0 ? bom : "")) abort();
  } else {
    // Whatever identifier and numbers the rewrite is told, a line the reader
    // refused stays.
    if (modify_assignment("worktodo.ini", "", 1000003, 60, 61, 0) == 0 &&
        fuzz_read("worktodo.ini") != fuzz_normalised_work_file(line)) {
      abort();
    }
    if (fuzz_read("worktodo.ini") != fuzz_normalised_work_file(line)) abort();
  }
  return 0;
}
