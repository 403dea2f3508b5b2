/*
 * Prints the runtime's pending error code and text, or nothing after a success.
 */
#include "host/run/gpu_error.h"

#include <stdio.h>

#include "gpu/gpu_runtime.h"

void print_last_gpu_error(void) {
  cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    printf("  cudaGetLastError() returned %d: %s\n", (int)error, cudaGetErrorString(error));
  }
}
