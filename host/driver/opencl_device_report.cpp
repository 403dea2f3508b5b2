#include "host/driver/opencl_device_report.h"

#include <stdio.h>

#include "gpu/gpu_runtime.h"
#include "gpu/sieve_device.h"
#include "host/files/program_cache.h"
#include "host/run/gpu_error.h"

// Compiled programs are kept in the working directory, beside the work
// file and the checkpoints of the instance that runs there.
static int cache_load(const char *key, void **data, size_t *size) {
  return program_cache_load("", key, data, size);
}

static void cache_store(const char *key, const void *data, size_t size) {
  // A binary that cannot be kept is compiled again at the next start.
  (void)program_cache_store("", key, data, size);
}

static const opencl_program_cache working_directory_cache = {cache_load, cache_store};

int report_opencl_device(int device, settings *s, device_facts *facts) {
  opencl_device_info info;
  if (opencl_device_text(device, &info) != cudaSuccess) {
    printf("ERROR: the OpenCL device %d cannot be read\n", device);
    print_last_gpu_error();
    return 1;
  }
  printf("\nOpenCL device info\n");
  printf("  platform                  %s\n", info.platform_name);
  printf("  name                      %s\n", info.device_name);
  printf("  vendor                    %s\n", info.vendor);
  printf("  compute units             %d\n", info.compute_units);
  printf("  clock rate                %dMHz\n", info.clock_mhz);
  printf("  global memory             %lluMiB\n", info.global_mem_bytes >> 20);
  printf("  local memory              %llukiB\n", info.local_mem_bytes >> 10);
  printf("  maximum threads per block %d\n", (int)info.max_work_group_size);
  printf("\nOpenCL version info\n");
  printf("  device version            %s\n", info.device_version);
  printf("  OpenCL C version          %s\n", info.c_version);
  printf("  driver version            %s\n", info.driver_version);
  if (info.max_work_group_size < THREADS_PER_BLOCK) {
    printf("\nERROR: THREADS_PER_BLOCK > the device's largest work-group (%d)\n",
           (int)info.max_work_group_size);
    return 1;
  }
  if (!info.correctly_rounded_divide) {
    printf(
        "\nERROR: the device cannot divide single-precision floats correctly rounded, which the "
        "kernels' long division needs\n");
    return 1;
  }
  // The kernels' rules for devices of a compute capability are NVIDIA's:
  // an OpenCL device takes the choice of any other device.
  facts->compute_capability_major = 0;
  facts->compute_capability_minor = 0;
  facts->multiprocessors = info.compute_units;

  opencl_set_program_cache(&working_directory_cache);
  if (opencl_program_prepare() != cudaSuccess) {
    printf("ERROR: the kernels could not be built for this device\n");
    print_last_gpu_error();
    return 1;
  }
  int built = 0, loaded = 0;
  opencl_program_stats(&built, &loaded);
  printf("  kernels                   %s\n",
         loaded > 0 ? "loaded from the cache of compiled programs" : "compiled for this device");

  // The device sieve needs a work-group of THREADS_PER_BLOCK threads and
  // its shared arrays in local memory; a device short of either sieves on
  // the host.
  const unsigned long long needed = DEVICE_SIEVE_OPENCL_LOCAL_BYTES;
  if (info.local_mem_bytes < needed) {
    printf(
        "  sieve                     on the host: the device sieve needs %llukiB of local memory\n",
        (needed + 1023) >> 10);
    s->sieve_on_device = 0;
  } else {
    printf("  sieve                     %s\n",
           s->sieve_on_device ? "on the device" : "on the host");
  }
  return 0;
}
