// A class's first strikes computed by the device, one prime per thread, so
// that the host's part of a class is a few launches: on a fast GPU the
// host's 25000 products and checks per class would take longer than the
// class itself.
#include "gpu/sieve_device.h"

#if TOVRIK_DEVICE_PASS
KERNEL_ENTRY device_first_strikes_kernel(device_first_params s, const DEV_GLOBAL u32 *primes,
                                         const DEV_GLOBAL u64 *reciprocals,
                                         const DEV_GLOBAL u32 *exp_twice,
                                         const DEV_GLOBAL u32 *start_inverse,
                                         DEV_GLOBAL u32 *k_init, DEV_GLOBAL u64 *failed) {
  const u32 i = block_index() * block_threads() + thread_index();
  if (i >= s.count) return;
  const u32 p = primes[i];
  uint64_t ii, check;
  k_init[i] = sieve_class_first_strike(p, reciprocals[i], exp_twice[i], start_inverse[i], s.exp,
                                       s.k_start, &ii, &check);
  if (check != p - 1) sieve_atomic_add_u64(failed, 1);
}
#endif

#ifndef TOVRIK_OPENCL_C
int device_first_strikes(const device_first_launch *a, cudaStream_t stream) {
  if (a->count == 0) return (int)cudaSuccess;
  device_first_params s;
  s.k_start = a->k_start;
  s.exp = a->exp;
  s.count = a->count;
  const unsigned int blocks = (a->count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK;
  return GPU_LAUNCH(device_first_strikes_kernel, dim3(blocks), dim3(THREADS_PER_BLOCK), 0, stream,
                    s, a->primes, a->reciprocals, a->exp_twice, a->start_inverse, a->k_init,
                    a->failed);
}
#endif
