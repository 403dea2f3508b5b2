/*
 * Brings a run from a device number to a class pipeline ready for use. Control runs straight down
 * device_setup: it selects the device, reads the settings, reports the device, derives the launch
 * size and hands settings and size to pipeline_create. The report step passes its findings on
 * through device_facts, whose multiprocessor count decides the launch size. In the CPU build it
 * also changes the settings, so they have to be read before it and used after it.
 */
#include "host/driver/device_setup.h"

#include <stdio.h>
#include <string.h>

#include "gpu/cpu_features.h"
#include "gpu/gpu_runtime.h"
#include "host/driver/cpu_kernels.h"
#ifdef TOVRIK_OPENCL
#include "host/driver/opencl_device_report.h"
#endif
#include "host/run/gpu_error.h"

// With a starting product of 2048 threads and a maximum of 20000, the size goes 2048, 4096, 8192,
// 16384 and stops there, because 32768 would pass the maximum. A start already above the maximum
// is returned undoubled.
int threads_per_grid_for(int multiprocessors, int threads_per_grid_max) {
  if (multiprocessors <= 0) return 0;
  // The product is taken in 64 bits, so neither it nor the doubled value in the loop test can
  // overflow an int.
  long long threads = (long long)multiprocessors * THREADS_PER_BLOCK;
  while (threads * 2 <= threads_per_grid_max) threads *= 2;
  // The loop never doubles past an int maximum, so only the starting product itself can be too
  // large here; it then gives 0, which device_setup treats as an error.
  return threads > 0x7FFFFFFF ? 0 : (int)threads;
}

// The result is used for the report's core count only; the launch size does not depend on it. A 0
// selects the line with the unknown number of cores.
int shader_cores_per_multiprocessor(int major, int minor) {
  if (major == 1) return 8;
  if (major == 2 && minor == 0) return 32;
  if (major == 2 && minor == 1) return 48;
  return 0;
}

static void print_compile_time_options(void) {
  printf("Compiletime options\n");
  printf("  THREADS_PER_BLOCK         %d\n", THREADS_PER_BLOCK);
  printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
  printf("  SIEVE_SIZE                %dbits\n", SIEVE_SIZE);
  printf("  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
  printf("  MORE_CLASSES              enabled\n");
}

// Reports the device and the runtime versions; 1 when the device cannot
// run the kernels.
#ifndef TOVRIK_OPENCL
static int report_device(int device, settings *s, device_facts *facts) {
  cudaDeviceProp properties;
  if (cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
    printf("ERROR: cudaGetDeviceProperties(%d) failed\n", device);
    print_last_gpu_error();
    return 1;
  }
  // The clock rate is an attribute of its own in later runtimes.
  int clock_khz = 0;
  cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device);

  printf("\nCUDA device info\n");
  printf("  name                      %s\n", properties.name);
#ifdef TOVRIK_CPU_BUILD
  int workers = standin_worker_count();
  printf(
      "  note                      CPU build: the kernels run on %d worker thread%s of this CPU\n",
      workers, workers == 1 ? "" : "s");
  printf("  CPU features              %s\n", cpu_feature_names(cpu_features()).text);
  // The settled value goes back into the settings, so pipeline_create later sees the family in
  // use: a request this CPU cannot run has become 1 by then.
  s->cpu_kernels = settle_cpu_kernels(s->cpu_kernels);
#else
  (void)s;
#endif
  printf("  compute capability        %d.%d\n", properties.major, properties.minor);
  facts->compute_capability_major = properties.major;
  facts->compute_capability_minor = properties.minor;
  if (properties.major == 1 && properties.minor == 0) {
    printf("Sorry, devices with compute capability 1.0 are not supported!\n");
  }
  printf("  maximum threads per block %d\n", properties.maxThreadsPerBlock);
  int cores = shader_cores_per_multiprocessor(properties.major, properties.minor);
#ifdef TOVRIK_CPU_BUILD
  // The compute capability is the one the kernel choice reads; the cores
  // behind it are the stand-in's, while it reports this processor.
  if (standin_cores_per_multiprocessor() > 0) cores = standin_cores_per_multiprocessor();
#endif
  if (cores > 0) {
    printf("  number of multiprocessors %d (%d shader cores)\n", properties.multiProcessorCount,
           properties.multiProcessorCount * cores);
  } else {
    printf("  number of mutliprocessors %d (unknown number of shader cores)\n",
           properties.multiProcessorCount);
  }
  // The attribute is in kHz and the division drops the remainder: 1455500 prints as 1455MHz.
  printf("  clock rate                %dMHz\n", clock_khz / 1000);
  if (properties.maxThreadsPerBlock < THREADS_PER_BLOCK) {
    printf("\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    return 1;
  }
  // Filled in only once the block size is known to fit the device; device_setup multiplies this
  // count by THREADS_PER_BLOCK.
  facts->multiprocessors = properties.multiProcessorCount;

  int driver = 0, runtime = 0;
  cudaDriverGetVersion(&driver);
  cudaRuntimeGetVersion(&runtime);
  printf("\nCUDA version info\n");
  printf("  binary compiled for CUDA  %d.%d\n", CUDA_TOOLKIT_VERSION / 1000,
         CUDA_TOOLKIT_VERSION % 100);
  printf("  CUDA driver version       %d.%d\n", driver / 1000, driver % 100);
  printf("  CUDA runtime version      %d.%d\n", runtime / 1000, runtime % 100);
#ifdef TOVRIK_CPU_BUILD
  printf(
      "  note                      CPU build: no CUDA driver or runtime, these are the versions "
      "the stand-in mimics\n");
#endif
  // An older driver or runtime is only warned about, and the function still returns 0.
  if (driver < CUDA_TOOLKIT_VERSION) {
    printf(
        "WARNING: current CUDA driver version is lower than the CUDA toolkit version used "
        "during compile\n");
  }
  if (runtime < CUDA_TOOLKIT_VERSION) {
    printf(
        "WARNING: current CUDA runtime version is lower than the CUDA toolkit version used "
        "during compile\n");
  }
  return 0;
}

#endif

void print_version_line(void) {
  printf("tovrik v%s (%dbit built)\n", VERSION_STRING, (int)(sizeof(void *) * 8));
}

int device_setup(int device, settings *s, device_facts *facts, class_pipeline *pipeline) {
  print_version_line();
  printf("\n");
  if (cudaSetDevice(device) != cudaSuccess) {
    printf("cudaSetDevice(%d) failed\n", device);
    print_last_gpu_error();
    return 1;
  }
  print_compile_time_options();
  read_settings(s);

  // Cleared before the report fills it, so a multiprocessor count that was not set reads as 0 and
  // ends in the launch size error below.
  memset(facts, 0, sizeof *facts);
#ifdef TOVRIK_OPENCL
  if (report_opencl_device(device, s, facts) != 0) return 1;
#else
  if (report_device(device, s, facts) != 0) return 1;
#endif

  printf("\nAutomatic parameters\n");
  const int threads = threads_per_grid_for(facts->multiprocessors, s->threads_per_grid_max);
  if (threads <= 0) {
    printf("ERROR: the device reports %d multiprocessors, no launch size can be derived\n",
           facts->multiprocessors);
    return 1;
  }
  printf("  threads per grid          %d\n\n", threads);
  // Its result becomes the result of the whole start-up. The failure returns above leave the
  // pipeline untouched.
  return pipeline_create(pipeline, s, threads);
}
