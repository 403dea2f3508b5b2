// Start-up between the command line and the first assignment: banner,
// device selection, compile-time options, settings, device report, launch
// size, streams, buffers and the sieve's tables; and their release at the
// end of a normal run.
#ifndef TOVRIK_DEVICE_SETUP_H
#define TOVRIK_DEVICE_SETUP_H

#include "host/common/mystuff.h"

// 0 when everything is in place; 1 after the failure's message (the program
// then ends with exit code 1, leaving the release to the operating system).
int device_setup(int device, mystuff_t *mystuff);
void device_cleanup(mystuff_t *mystuff);

// The banner, the first line of every start-up and all that -v prints:
// the version and the pointer width of the build.
void print_version_line(void);

// Prints the GPU runtime's last error, if any, and resets it.
void print_last_gpu_error(void);

// The launch size: multiprocessors * THREADS_PER_BLOCK doubled while the
// doubled value stays within threads_per_grid_max, never less than the
// start. 0 for a device without multiprocessors.
int threads_per_grid_for(int multiprocessors, int threads_per_grid_max);

// Shader cores per multiprocessor of a compute capability, 0 when unknown.
int shader_cores_per_multiprocessor(int major, int minor);

#endif
