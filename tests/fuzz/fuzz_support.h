// Shared by the fuzz targets: a scratch directory for the files a target
// writes, made once per process, and quiet standard output.
#ifndef TOVRIK_FUZZ_SUPPORT_H
#define TOVRIK_FUZZ_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

static inline void fuzz_enter_scratch_dir(void) {
  static bool done = false;
  if (done) return;
  char pattern[] = "/tmp/tovrik-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) abort();
  // The targets print what the program prints; nobody reads it.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  done = true;
}

static inline void fuzz_write(const char *name, const uint8_t *data, size_t size) {
  FILE *f = fopen(name, "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

static inline std::string fuzz_read(const char *name) {
  std::string s;
  FILE *f = fopen(name, "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// What rewriting a work file unchanged gives: every byte as it was, and a
// line feed after a last line that has none, unless that line is too long
// for an assignment (100 characters or more without its line end).
static inline std::string fuzz_normalised_work_file(const std::string &in) {
  std::string out = in;
  size_t last_start = out.rfind('\n');
  last_start = last_start == std::string::npos ? 0 : last_start + 1;
  // A byte-order mark belongs to the file, not to its first line: neither
  // its length nor a line end counts it (a file of the mark alone has no
  // line to end).
  if (last_start == 0 && out.compare(0, 3, "\xEF\xBB\xBF") == 0) last_start = 3;
  size_t text = out.size() - last_start;
  if (text > 0 && out.back() == '\r') text--;
  if (last_start < out.size() && text < 100) out += '\n';
  return out;
}

#endif
