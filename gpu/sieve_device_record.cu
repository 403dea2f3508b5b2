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

// A tester that only reads its positions: their sum goes to the block's own
// 64-bit word a.tested[16 * b] (a cache line per block, so that the workers
// never share one), one add per call. What the sieve and its listing
// cost without the recording's store per survivor, for the benchmark; the
// sums let a test see that every survivor was handed over.
template <u32 G>
struct summing_tester {
  static const u32 GROUP = G;
  __device__ static void test(const device_sieve_launch &a, const u32 *positions, u32 count, u64,
                              u64 batch_offset) {
    u64 sum = 0;
    for (u32 l = 0; l < count; l++) sum += batch_offset + positions[l];
    unsigned long long *block_sum = (unsigned long long *)a.tested + 8 * (u64)blockIdx.x;
#ifdef __CUDA_ARCH__
    atomicAdd(block_sum, (unsigned long long)sum);
#else
    // The CPU build runs a block's threads one after the other on one
    // worker: a plain add, as the sieve's strikes are (gpu/sieve_device.h).
    *block_sum += sum;
#endif
  }
};

#define DEFINE_RECORD_KERNEL(name, group, shape, chunk_words)                        \
  __global__ void __launch_bounds__(THREADS_PER_BLOCK) name(device_sieve_launch a) { \
    sieve_and_test<recording_tester<group>, shape, chunk_words>(a);                  \
  }

DEFINE_RECORD_KERNEL(device_sieve_record_1, 1, DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_RECORD_KERNEL(device_sieve_record_8, 8, DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)

#define DEFINE_SUM_KERNEL(name, group)                                               \
  __global__ void __launch_bounds__(THREADS_PER_BLOCK) name(device_sieve_launch a) { \
    sieve_and_test<summing_tester<group> >(a);                                       \
  }
DEFINE_SUM_KERNEL(device_sieve_sum_1, 1)
DEFINE_SUM_KERNEL(device_sieve_sum_8, 8)

#ifndef TOVRIK_CUDA
// The GPU's shape, so that the CPU build's tests check it too: with the
// build's chunk and with the GPU's, whose chunk loop (rounds within a
// segment, the rest moved to the list's start) the CPU build's own kernels,
// decoding a whole segment at once, never run.
DEFINE_RECORD_KERNEL(device_sieve_record_1_all_threads, 1, DEVICE_SIEVE_ALL_THREADS,
                     DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_RECORD_KERNEL(device_sieve_record_8_all_threads, 8, DEVICE_SIEVE_ALL_THREADS,
                     DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_RECORD_KERNEL(device_sieve_record_1_gpu_chunk, 1, DEVICE_SIEVE_ALL_THREADS,
                     DEVICE_SIEVE_GPU_CHUNK_WORDS)
DEFINE_RECORD_KERNEL(device_sieve_record_8_gpu_chunk, 8, DEVICE_SIEVE_ALL_THREADS,
                     DEVICE_SIEVE_GPU_CHUNK_WORDS)
#endif

int device_sieve_record(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                        int group, bool gpu_shape, unsigned int chunk_words) {
  const unsigned int threads = group == 8 ? THREADS_PER_BLOCK / 8 : THREADS_PER_BLOCK;
  const bool gpu_chunk = chunk_words == DEVICE_SIEVE_GPU_CHUNK_WORDS;
  if (chunk_words != DEVICE_SIEVE_CHUNK_WORDS && (!gpu_chunk || !gpu_shape)) {
    return (int)cudaErrorInvalidValue;
  }
#ifndef TOVRIK_CUDA
  if (gpu_shape && gpu_chunk) {
    return launch_device_sieve(
        group == 8 ? device_sieve_record_8_gpu_chunk : device_sieve_record_1_gpu_chunk, a, stream,
        segments, threads);
  }
  if (gpu_shape) {
    return launch_device_sieve(
        group == 8 ? device_sieve_record_8_all_threads : device_sieve_record_1_all_threads, a,
        stream, segments, threads);
  }
#endif
  return launch_device_sieve(group == 8 ? device_sieve_record_8 : device_sieve_record_1, a, stream,
                             segments, threads);
}

int device_sieve_sum(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                     int group) {
  if (group == 8) {
    return launch_device_sieve(device_sieve_sum_8, a, stream, segments, THREADS_PER_BLOCK / 8);
  }
  return launch_device_sieve(device_sieve_sum_1, a, stream, segments, THREADS_PER_BLOCK);
}
