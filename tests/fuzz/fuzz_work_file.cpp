// A whole work file through get_next_assignment_id and modify_assignment:
// the first valid assignment removed takes only its own line with it (the
// first of its identifier and numbers; a twin after it stays), and rewriting
// it with its own numbers changes nothing but line ends.
#include <stdint.h>
#include <string.h>

#include <string>

#include "host/files/workfile_line.h"
#include "host/files/workfile_read.h"
#include "host/files/workfile_write.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_enter_scratch_dir();
  std::string in((const char *)data, size);
  fuzz_write("worktodo.ini", data, size);
  unsigned int exp = 0;
  int lo = 0, hi = 0;
  char id[ASSIGNMENT_ID_MAX + 1] = "";
  int found = get_next_assignment_id("worktodo.ini", &exp, &lo, &hi, id);
  if (found == 1) abort();
  // Without an assignment the numbers mean nothing; a matching line of
  // these is rewritten to itself as well.
  if (found != 0) {
    exp = 4294967291u;
    lo = 94;
    hi = 95;
  }
  int result = modify_assignment("worktodo.ini", id, exp, lo, hi, lo);
  if (result != 0 && result != 5) abort();
  if (found == 0 && result != 0) abort();
  std::string same = fuzz_read("worktodo.ini");
  if (same != fuzz_normalised_work_file(in)) abort();
  if (found == 0) {
    // Removing the assignment removes exactly its line.
    if (modify_assignment("worktodo.ini", id, exp, lo, hi, 0) != 0) abort();
    std::string removed = fuzz_read("worktodo.ini");
    char canonical[64];
    snprintf(canonical, sizeof canonical, "%u,%d,%d", exp, lo, hi);
    size_t a = 0, b = 0;
    // A byte-order mark belongs to the file, not to its first line: it stays
    // when that line is removed.
    const std::string bom = "\xEF\xBB\xBF";
    if (same.compare(0, 3, bom) == 0) {
      if (removed.compare(0, 3, bom) != 0) abort();
      a = b = 3;
    }
    bool removed_one = false;
    while (a < same.size()) {
      size_t end = same.find('\n', a);
      end = end == std::string::npos ? same.size() : end + 1;
      std::string line = same.substr(a, end - a);
      // The line's text: without its line feed and a carriage return before it.
      size_t text = line.size();
      if (text > 0 && line[text - 1] == '\n') text--;
      if (text > 0 && line[text - 1] == '\r') text--;
      bool match = false;
      if (text < 100) {
        int start = work_line_numbers_start(line.c_str(), (int)text);
        // The identifier as a C string of it reads: up to a NUL byte.
        std::string line_id = start > 7 ? line.substr(7, (size_t)start - 8) : "";
        match = !removed_one && start >= 0 &&
                line.compare((size_t)start, text - (size_t)start, canonical) == 0 &&
                strcmp(line_id.c_str(), id) == 0;
      }
      if (match) {
        removed_one = true;
      } else {
        if (removed.compare(b, line.size(), line) != 0) abort();
        b += line.size();
      }
      a = end;
    }
    if (!removed_one || b != removed.size()) abort();
  }
  return 0;
}
