// The settings file tovrik.ini: optional key=value lines, read once at
// start-up, each value clamped or defaulted with a warning. What they
// decide is read-only from then on.
// The keys of results.json.txt (JSONResults, V5UserID, ComputerID) and the
// CPU build's CPUKernels came later: settings files written before them
// lack them, so a missing line of theirs takes the default without a
// warning.
#ifndef TOVRIK_SETTINGS_H
#define TOVRIK_SETTINGS_H

#include <stdio.h>

#include "params.h"

#define SETTINGS_FILE "tovrik.ini"

// Longest work-file name, user name or computer name taken from the
// settings, without the final NUL.
#define WORKFILE_NAME_MAX 50

struct settings {
  int sieve_primes;         // SievePrimes: the host sieve's first depth
  int sieve_primes_adjust;  // 1: the depth is tuned during the run
  char workfile[WORKFILE_NAME_MAX + 1];
  int num_streams;           // 1 .. MAX_GPU_STREAMS
  int cpu_streams;           // 1 .. MAX_CPU_STREAMS
  int threads_per_grid_max;  // from GridSize
  int checkpoints;           // 0 or 1
  int stages;                // 0 or 1
  int stop_after_factor;     // 0 never, 1 after the bit level, 2 after the class
  int print_mode;            // 0 a line per class, 1 one line rewritten in place
  int allow_sleep;           // 1: sleep instead of polling while the device works
  // results.json.txt: written with 1, and the user and computer names it
  // gives ("" when not set).
  int json_results;
  char v5_user_id[WORKFILE_NAME_MAX + 1];
  char computer_id[WORKFILE_NAME_MAX + 1];
  // The device sieves the candidates itself with 1, with this many primes.
  int sieve_on_device;
  int device_sieve_primes;
  // The kernel family: 1 the CPU build's native kernels of the fastest
  // family this CPU runs, 2 to 4 those of one family (CPU_FAMILY_ROWS of
  // gpu/kernel_table.h), 0 the GPU kernels (always 0 in the CUDA build).
  int cpu_kernels;
};

// Reads every key from SETTINGS_FILE in the current directory, prints the
// "Runtime options" block and fills the settings.
void read_settings(settings *s);

// The same from a file of another name (tests).
void read_settings_from(settings *s, const char *filename);

// Lookups in a freshly opened settings file; both close it. 0 when a line
// for the key with a readable value was found and stored, 1 when not.
int settings_read_int(const char *key, int *value, FILE *file);
int settings_read_string(char *value, FILE *file);

#endif
