// A class's first strikes computed by the device, one prime per thread, so
// that the host's part of a class is a few launches: on a fast GPU the
// host's 25000 products and checks per class would take longer than the
// class itself.
#include "gpu/sieve_device.h"

__global__ void __launch_bounds__(THREADS_PER_BLOCK)
    device_first_strikes_kernel(device_first_launch a) {
  const u32 i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= a.count) return;
  const u32 p = a.primes[i];
  uint64_t ii, check;
  a.k_init[i] = sieve_class_first_strike(p, a.reciprocals[i], a.exp_twice[i], a.start_inverse[i],
                                         a.exp, a.k_start, &ii, &check);
  if (check != p - 1) atomicAdd(a.failed, 1ull);
}

int device_first_strikes(const device_first_launch *a, cudaStream_t stream) {
  if (a->count == 0) return (int)cudaSuccess;
  device_first_launch copy = *a;
  void *args[] = {&copy};
  const unsigned int blocks = (a->count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK;
  return (int)cudaLaunchKernel(device_first_strikes_kernel, dim3(blocks), dim3(THREADS_PER_BLOCK),
                               args, 0, stream);
}
