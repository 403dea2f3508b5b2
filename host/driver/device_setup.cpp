#include "host/driver/device_setup.h"

#include <stdio.h>
#include <stdlib.h>

#include "gpu/cpu_features.h"
#include "gpu/gpu_runtime.h"
#include "host/files/settings.h"
#include "host/sieve/sieve.h"

void print_last_gpu_error(void) {
  cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    printf("  cudaGetLastError() returned %d: %s\n", (int)error, cudaGetErrorString(error));
  }
}

int threads_per_grid_for(int multiprocessors, int threads_per_grid_max) {
  if (multiprocessors <= 0) return 0;
  long long threads = (long long)multiprocessors * THREADS_PER_BLOCK;
  while (threads * 2 <= threads_per_grid_max) threads *= 2;
  return threads > 0x7FFFFFFF ? 0 : (int)threads;
}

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
static int report_device(int device, mystuff_t *mystuff, int *multiprocessors) {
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
#ifndef TOVRIK_CUDA
  int workers = standin_worker_count();
  printf(
      "  note                      CPU build: the kernels run on %d worker thread%s of this CPU\n",
      workers, workers == 1 ? "" : "s");
  printf("  CPU features              %s\n", cpu_feature_names(cpu_features()).text);
#endif
  printf("  compute capability        %d.%d\n", properties.major, properties.minor);
  mystuff->compute_capability_major = properties.major;
  mystuff->compute_capability_minor = properties.minor;
  if (properties.major == 1 && properties.minor == 0) {
    printf("Sorry, devices with compute capability 1.0 are not supported!\n");
  }
  printf("  maximum threads per block %d\n", properties.maxThreadsPerBlock);
  int cores = shader_cores_per_multiprocessor(properties.major, properties.minor);
#ifndef TOVRIK_CUDA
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
  printf("  clock rate                %dMHz\n", clock_khz / 1000);
  if (properties.maxThreadsPerBlock < THREADS_PER_BLOCK) {
    printf("\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    return 1;
  }
  *multiprocessors = properties.multiProcessorCount;

  int driver = 0, runtime = 0;
  cudaDriverGetVersion(&driver);
  cudaRuntimeGetVersion(&runtime);
  printf("\nCUDA version info\n");
  printf("  binary compiled for CUDA  %d.%d\n", CUDA_TOOLKIT_VERSION / 1000,
         CUDA_TOOLKIT_VERSION % 100);
  printf("  CUDA driver version       %d.%d\n", driver / 1000, driver % 100);
  printf("  CUDA runtime version      %d.%d\n", runtime / 1000, runtime % 100);
#ifndef TOVRIK_CUDA
  printf(
      "  note                      CPU build: no CUDA driver or runtime, these are the versions "
      "the stand-in mimics\n");
#endif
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

static int allocate_buffers(mystuff_t *mystuff) {
  size_t ktab_bytes = (size_t)mystuff->threads_per_grid * sizeof(unsigned int);
  size_t res_bytes = ktab_bytes * RES_ROW_WORDS;
  for (int i = 0; i < mystuff->num_streams; i++) {
    if (cudaStreamCreate(&mystuff->stream[i]) != cudaSuccess) {
      printf("cudaStreamCreate() failed for stream %d\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  for (int i = 0; i < mystuff->num_streams + mystuff->cpu_streams; i++) {
    if (cudaHostAlloc((void **)&mystuff->h_ktab[i], ktab_bytes, cudaHostAllocDefault) !=
        cudaSuccess) {
      printf("ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  for (int i = 0; i < mystuff->num_streams; i++) {
    if (cudaMalloc((void **)&mystuff->d_ktab[i], ktab_bytes) != cudaSuccess) {
      printf("ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      print_last_gpu_error();
      return 1;
    }
  }
  if (cudaHostAlloc((void **)&mystuff->h_RES, RES_ROW_WORDS * sizeof(unsigned int),
                    cudaHostAllocDefault) != cudaSuccess) {
    printf("ERROR: cudaHostAlloc(h_RES) failed\n");
    print_last_gpu_error();
    return 1;
  }
  if (cudaHostAlloc((void **)&mystuff->t_RES, res_bytes, cudaHostAllocDefault) != cudaSuccess) {
    printf("ERROR: cudaHostAlloc(t_RES) failed\n");
    print_last_gpu_error();
    return 1;
  }
  if (cudaMalloc((void **)&mystuff->d_RES, res_bytes) != cudaSuccess) {
    printf("ERROR: cudaMalloc(d_RES) failed\n");
    print_last_gpu_error();
    return 1;
  }
  // Zeroed once: each class's read-back clears the rows it found, so the
  // array is all zero whenever a class starts.
  cudaMemset(mystuff->d_RES, 0, res_bytes);
  if (cudaStreamCreate(&mystuff->land_stream) != cudaSuccess) {
    printf("cudaStreamCreate() failed for the read-back stream\n");
    print_last_gpu_error();
    return 1;
  }
  // More arrays let a class end while the next ones run; as many classes
  // overlap as there is memory for, none without it.
  mystuff->flight_slots = 1;
  for (int i = 0; i < CLASS_FLIGHTS - 1; i++) {
    mystuff->d_RES_more[i] = NULL;
    if (mystuff->flight_slots != i + 1) continue;
    if (cudaMalloc((void **)&mystuff->d_RES_more[i], res_bytes) == cudaSuccess) {
      cudaMemset(mystuff->d_RES_more[i], 0, res_bytes);
      mystuff->flight_slots++;
    } else {
      mystuff->d_RES_more[i] = NULL;
      cudaGetLastError();
    }
  }
  return 0;
}

// The device sieve's tables: the primes and their reciprocals once, room
// for an exponent's tables, and for each slot of the class pipeline room for
// a class's first strikes and its two counts.
static int allocate_device_sieve(mystuff_t *mystuff) {
  const int count = mystuff->device_sieve_primes - FIRST_SIEVE_PRIME_INDEX;
  unsigned int *primes = (unsigned int *)malloc((size_t)count * sizeof(unsigned int));
  uint64_t *reciprocals = (uint64_t *)malloc((size_t)count * sizeof(uint64_t));
  bool failed = primes == NULL || reciprocals == NULL;
  if (!failed) {
    sieve_device_primes(mystuff->device_sieve_primes, primes, reciprocals,
                        &mystuff->device_sieve_small);
    failed = cudaMalloc((void **)&mystuff->d_sieve_primes, (size_t)count * sizeof(unsigned int)) !=
                 cudaSuccess ||
             cudaMalloc((void **)&mystuff->d_sieve_reciprocals,
                        (size_t)count * sizeof(unsigned long long)) != cudaSuccess;
    failed = failed ||
             cudaMalloc((void **)&mystuff->d_sieve_exp_twice,
                        (size_t)count * sizeof(unsigned int)) != cudaSuccess ||
             cudaMalloc((void **)&mystuff->d_sieve_start_inverse,
                        (size_t)count * sizeof(unsigned int)) != cudaSuccess;
    for (int slot = 0; slot < CLASS_FLIGHTS && !failed; slot++) {
      failed = cudaMalloc((void **)&mystuff->d_sieve_k_init[slot],
                          (size_t)count * sizeof(unsigned int)) != cudaSuccess ||
               cudaMalloc((void **)&mystuff->d_sieve_candidates[slot],
                          2 * sizeof(unsigned long long)) != cudaSuccess;
    }
    failed = failed || cudaHostAlloc((void **)&mystuff->h_sieve_tables,
                                     2 * (size_t)count * sizeof(unsigned int),
                                     cudaHostAllocDefault) != cudaSuccess;
    mystuff->device_tables_exp = 0;
    mystuff->device_tables_primes = 0;
  }
  if (!failed) {
    // Valid first strikes (below every prime) even before the device has
    // computed any: a segment never strikes outside its array.
    for (int slot = 0; slot < CLASS_FLIGHTS; slot++) {
      cudaMemset(mystuff->d_sieve_k_init[slot], 0, (size_t)count * sizeof(unsigned int));
    }
    cudaMemcpy(mystuff->d_sieve_primes, primes, (size_t)count * sizeof(unsigned int),
               cudaMemcpyHostToDevice);
    cudaMemcpy(mystuff->d_sieve_reciprocals, reciprocals, (size_t)count * sizeof(uint64_t),
               cudaMemcpyHostToDevice);
  }
  free(primes);
  free(reciprocals);
  if (failed) {
    printf("ERROR: can't allocate the device sieve's tables\n");
    print_last_gpu_error();
    return 1;
  }
  return 0;
}

void print_version_line(void) {
  printf("tovrik v%s (%dbit built)\n", VERSION_STRING, (int)(sizeof(void *) * 8));
}

int device_setup(int device, mystuff_t *mystuff) {
  print_version_line();
  printf("\n");
  if (cudaSetDevice(device) != cudaSuccess) {
    printf("cudaSetDevice(%d) failed\n", device);
    print_last_gpu_error();
    return 1;
  }
  print_compile_time_options();
  read_settings(mystuff);

  int multiprocessors = 0;
  if (report_device(device, mystuff, &multiprocessors) != 0) return 1;

  printf("\nAutomatic parameters\n");
  mystuff->threads_per_grid = threads_per_grid_for(multiprocessors, mystuff->threads_per_grid_max);
  if (mystuff->threads_per_grid <= 0) {
    printf("ERROR: the device reports %d multiprocessors, no launch size can be derived\n",
           multiprocessors);
    return 1;
  }
  printf("  threads per grid          %d\n\n", mystuff->threads_per_grid);

  if (allocate_buffers(mystuff) != 0) return 1;
  if (sieve_setup() != 0) {
    printf("ERROR: can't allocate the sieve's bit arrays\n");
    return 1;
  }
  mystuff->sieve_primes_upper_limit = PRIME_TABLE_SIZE;
  if (mystuff->sieve_on_device == 1 && allocate_device_sieve(mystuff) != 0) return 1;
  return 0;
}

void device_cleanup(mystuff_t *mystuff) {
  for (int i = 0; i < mystuff->num_streams; i++) cudaStreamDestroy(mystuff->stream[i]);
  cudaFree(mystuff->d_RES);
  cudaFreeHost(mystuff->h_RES);
  cudaFreeHost(mystuff->t_RES);
  for (int i = 0; i < mystuff->num_streams + mystuff->cpu_streams; i++) {
    cudaFreeHost(mystuff->h_ktab[i]);
  }
  for (int i = 0; i < mystuff->num_streams; i++) cudaFree(mystuff->d_ktab[i]);
  cudaFree(mystuff->d_sieve_primes);
  cudaFree(mystuff->d_sieve_reciprocals);
  cudaFree(mystuff->d_sieve_exp_twice);
  cudaFree(mystuff->d_sieve_start_inverse);
  cudaFreeHost(mystuff->h_sieve_tables);
  mystuff->h_sieve_tables = NULL;
  for (int slot = 0; slot < CLASS_FLIGHTS; slot++) {
    cudaFree(mystuff->d_sieve_k_init[slot]);
    cudaFree(mystuff->d_sieve_candidates[slot]);
    for (int i = 0; i < mystuff->num_streams; i++) {
      if (mystuff->class_done[slot][i] != NULL) cudaEventDestroy(mystuff->class_done[slot][i]);
    }
  }
  for (int i = 0; i < CLASS_FLIGHTS - 1; i++) cudaFree(mystuff->d_RES_more[i]);
  if (mystuff->land_stream != NULL) cudaStreamDestroy(mystuff->land_stream);
  sieve_release();
}
