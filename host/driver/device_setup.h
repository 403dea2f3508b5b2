// Start-up between the command line and the first assignment: banner,
// device selection, compile-time options, settings, device report, launch
// size, streams, buffers and the sieve's tables; and their release at the
// end of a normal run.
#ifndef TOVRIK_DEVICE_SETUP_H
#define TOVRIK_DEVICE_SETUP_H

#include "host/files/settings.h"
#include "host/run/class_pipeline.h"

// What the device tells of itself.
struct device_facts {
  int compute_capability_major;
  int compute_capability_minor;
  int multiprocessors;
};

// Reads the settings, reports the device and builds the class pipeline for
// both. 0 when everything is in place; 1 after the failure's message (the
// program then ends with exit code 1, leaving the release to the operating
// system). The pipeline is released by pipeline_release.
int device_setup(int device, settings *s, device_facts *facts, class_pipeline *pipeline);

// The banner, the first line of every start-up and all that -v prints:
// the version and the pointer width of the build.
void print_version_line(void);

// The launch size: multiprocessors * THREADS_PER_BLOCK doubled while the
// doubled value stays within threads_per_grid_max, never less than the
// start. 0 for a device without multiprocessors.
int threads_per_grid_for(int multiprocessors, int threads_per_grid_max);

// Shader cores per multiprocessor of a compute capability, 0 when unknown.
int shader_cores_per_multiprocessor(int major, int minor);

#endif
