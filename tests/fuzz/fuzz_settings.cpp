// A settings file through read_settings: every value ends within its bounds,
// and the work file's name and the two names of results.json.txt are each
// one word, never a piece of a longer value.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "host/files/settings.h"
#include "tests/fuzz/fuzz_support.h"

static bool one_word(const char *text) {
  size_t n = strlen(text);
  if (n > WORKFILE_NAME_MAX) return false;
  for (size_t i = 0; i < n; i++) {
    if (isspace((unsigned char)text[i])) return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_enter_scratch_dir();
  fuzz_write("fuzz.ini", data, size);
  settings m;
  memset(&m, 0, sizeof m);
  read_settings_from(&m, "fuzz.ini");
  if (m.sieve_primes < SIEVE_PRIMES_MIN || m.sieve_primes > PRIME_TABLE_SIZE) abort();
  if (m.sieve_primes_adjust < 0 || m.sieve_primes_adjust > 1) abort();
  if (m.num_streams < 1 || m.num_streams > MAX_GPU_STREAMS) abort();
  if (m.cpu_streams < 1 || m.cpu_streams > MAX_CPU_STREAMS) abort();
  if (m.threads_per_grid_max < 131072 || m.threads_per_grid_max > 1048576) abort();
  if (strlen(m.workfile) == 0 || !one_word(m.workfile)) abort();
  if (!one_word(m.v5_user_id) || !one_word(m.computer_id)) abort();
  if (m.checkpoints < 0 || m.checkpoints > 1 || m.stages < 0 || m.stages > 1) abort();
  if (m.stop_after_factor < 0 || m.stop_after_factor > 2) abort();
  if (m.print_mode < 0 || m.print_mode > 1 || m.allow_sleep < 0 || m.allow_sleep > 1) abort();
  return 0;
}
