// The device sieve with a tester that only records which positions it was
// given: the survivors of the very code the factoring kernels run, for the
// tests (against the host sieve and trial division) and the benchmarks.
#include "gpu/sieve_device.h"

#if TOVRIK_DEVICE_PASS
// Each position counts itself at a.tested[its offset in the launch].
TF_DEVICE void recording_tester(const device_sieve_args *a, const DEV_SHARED u32 *positions,
                                u32 count, u64 segment_start, u64 batch_offset) {
  (void)segment_start;
  for (u32 l = 0; l < count; l++) sieve_atomic_add_u32(&a->tested[batch_offset + positions[l]], 1u);
}

// A tester that only reads its positions: their sum goes to the block's own
// 64-bit word a.tested[16 * b] (a cache line per block, so that the workers
// never share one), one add per call. What the sieve and its listing
// cost without the recording's store per survivor, for the benchmark; the
// sums let a test see that every survivor was handed over.
TF_DEVICE void summing_tester(const device_sieve_args *a, const DEV_SHARED u32 *positions,
                              u32 count, u64 segment_start, u64 batch_offset) {
  (void)segment_start;
  u64 sum = 0;
  for (u32 l = 0; l < count; l++) sum += batch_offset + positions[l];
  DEV_GLOBAL u64 *block_sum = (DEV_GLOBAL u64 *)a->tested + 8 * (u64)block_index();
#if DEVICE_SIEVE_HAS_ONE_THREAD
  // The CPU build runs a block's threads one after the other on one
  // worker: a plain add, as the sieve's strikes are.
  *block_sum += sum;
#else
  sieve_atomic_add_u64(block_sum, sum);
#endif
}

DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_1, THREADS_PER_BLOCK, recording_tester, 1,
                           DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_8, THREADS_PER_BLOCK / 8, recording_tester, 8,
                           DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_sum_1, THREADS_PER_BLOCK, summing_tester, 1,
                           DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_sum_8, THREADS_PER_BLOCK / 8, summing_tester, 8,
                           DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)

#if DEVICE_SIEVE_HAS_ONE_THREAD
// The GPU's shape, so that the CPU build's tests check it too: with the
// build's chunk and with the GPU's, whose chunk loop (rounds within a
// segment, the rest moved to the list's start) the CPU build's own kernels,
// decoding a whole segment at once, never run.
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_1_all_threads, THREADS_PER_BLOCK, recording_tester,
                           1, DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_8_all_threads, THREADS_PER_BLOCK / 8,
                           recording_tester, 8, DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_1_gpu_chunk, THREADS_PER_BLOCK, recording_tester, 1,
                           DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_GPU_CHUNK_WORDS)
DEFINE_DEVICE_SIEVE_KERNEL(device_sieve_record_8_gpu_chunk, THREADS_PER_BLOCK / 8, recording_tester,
                           8, DEVICE_SIEVE_ALL_THREADS, DEVICE_SIEVE_GPU_CHUNK_WORDS)
#endif
#endif

#ifndef TOVRIK_OPENCL_C
int device_sieve_record(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                        int group, bool gpu_shape, unsigned int chunk_words) {
  const unsigned int threads = group == 8 ? THREADS_PER_BLOCK / 8 : THREADS_PER_BLOCK;
  const bool gpu_chunk = chunk_words == DEVICE_SIEVE_GPU_CHUNK_WORDS;
  if (chunk_words != DEVICE_SIEVE_CHUNK_WORDS && (!gpu_chunk || !gpu_shape)) {
    return (int)cudaErrorInvalidValue;
  }
#if DEVICE_SIEVE_HAS_ONE_THREAD
  if (gpu_shape && gpu_chunk) {
    return group == 8
               ? LAUNCH_DEVICE_SIEVE(device_sieve_record_8_gpu_chunk, a, stream, segments, threads)
               : LAUNCH_DEVICE_SIEVE(device_sieve_record_1_gpu_chunk, a, stream, segments, threads);
  }
  if (gpu_shape) {
    return group == 8 ? LAUNCH_DEVICE_SIEVE(device_sieve_record_8_all_threads, a, stream, segments,
                                            threads)
                      : LAUNCH_DEVICE_SIEVE(device_sieve_record_1_all_threads, a, stream, segments,
                                            threads);
  }
#endif
  return group == 8 ? LAUNCH_DEVICE_SIEVE(device_sieve_record_8, a, stream, segments, threads)
                    : LAUNCH_DEVICE_SIEVE(device_sieve_record_1, a, stream, segments, threads);
}

int device_sieve_sum(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments,
                     int group) {
  if (group == 8) {
    return LAUNCH_DEVICE_SIEVE(device_sieve_sum_8, a, stream, segments, THREADS_PER_BLOCK / 8);
  }
  return LAUNCH_DEVICE_SIEVE(device_sieve_sum_1, a, stream, segments, THREADS_PER_BLOCK);
}
#endif
