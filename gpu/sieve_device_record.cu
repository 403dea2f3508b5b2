// The device sieve with a tester that only records which positions it was
// given: the survivors of the very code the factoring kernels run, for the
// tests (against the host sieve and trial division) and the benchmarks.
#include "gpu/sieve_device.h"

template <u32 G>
struct recording_tester {
  static const u32 GROUP = G;
  __device__ static void test(const device_sieve_launch &a, const u32 *positions, u32 count, u64,
                              u64 batch_offset) {
    for (u32 l = 0; l < count; l++) atomicAdd(&a.tested[batch_offset + positions[l]], 1u);
  }
};

__global__ void __launch_bounds__(THREADS_PER_BLOCK) device_sieve_record_1(device_sieve_launch a) {
  sieve_and_test<recording_tester<1> >(a);
}

__global__ void __launch_bounds__(THREADS_PER_BLOCK) device_sieve_record_8(device_sieve_launch a) {
  sieve_and_test<recording_tester<8> >(a);
}

int device_sieve_record(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                        int group) {
  if (group == 8) {
    return launch_device_sieve(device_sieve_record_8, a, stream, segments, THREADS_PER_BLOCK / 8);
  }
  return launch_device_sieve(device_sieve_record_1, a, stream, segments, THREADS_PER_BLOCK);
}
