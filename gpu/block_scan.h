// Block-wide prefix sums for kernels whose threads cooperate, in every
// build: with nvcc on the GPU, as C++ on the runtime stand-in, whose
// barriers and warp operations have CUDA's meaning, and as OpenCL C. A
// block of up to 1024 threads of any shape (threads counted x fastest, as
// warps are formed) scans one value per thread. CUDA and the stand-in: a
// warp scans by shuffles, one word per warp goes through shared memory, and
// the first warp scans those words. OpenCL C 1.2 has no shuffles or
// ballots: the values go through local memory that the caller declares at
// kernel scope (BLOCK_SCAN_LOCAL_WORDS of them) and passes in. Every thread
// of the block must call, as each call passes three barriers; calls may
// follow each other directly.
#ifndef TOVRIK_BLOCK_SCAN_H
#define TOVRIK_BLOCK_SCAN_H

#include "gpu/device_lang.h"

#ifdef TOVRIK_OPENCL_C

// The words a work-group of `threads` threads scans in: a value per thread
// and a sum per run of 32 threads.
#define BLOCK_SCAN_LOCAL_WORDS(threads) ((threads) + ((threads) + 31) / 32)

TF_DEVICE u32 block_thread_rank(void) {
  return (u32)(get_local_id(0) +
               get_local_size(0) * (get_local_id(1) + get_local_size(1) * get_local_id(2)));
}

TF_DEVICE u32 block_thread_count(void) {
  return (u32)(get_local_size(0) * get_local_size(1) * get_local_size(2));
}

// The sum of value over the threads before this one; *total gets the sum
// over the whole work-group. The values land in words[0, threads), the sums
// of their runs of 32 after them; a thread then adds the runs before its
// own and its own run's values before it: at most 31 + 32 reads of local
// memory, no loop of barriers.
TF_DEVICE u32 block_exclusive_sum(u32 value, u32 *total, DEV_SHARED u32 *words) {
  const u32 rank = block_thread_rank();
  const u32 threads = block_thread_count();
  const u32 runs = (threads + 31) / 32;
  DEV_SHARED u32 *run_sums = words + threads;
  words[rank] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (rank < runs) {
    const u32 end = rank * 32 + 32 < threads ? rank * 32 + 32 : threads;
    u32 sum = 0;
    for (u32 i = rank * 32; i < end; i++) sum += words[i];
    run_sums[rank] = sum;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  const u32 run = rank / 32;
  u32 before = 0, all = 0;
  for (u32 r = 0; r < runs; r++) {
    const u32 sum = run_sums[r];
    before += r < run ? sum : 0;
    all += sum;
  }
  for (u32 i = run * 32; i < rank; i++) before += words[i];
  *total = all;
  // A following call writes the words again: not before every thread has
  // read this one's.
  barrier(CLK_LOCAL_MEM_FENCE);
  return before;
}

// For compaction: the number of threads before this one whose flag is set
// (the slot of this thread's survivor), and in *total the survivors.
TF_DEVICE u32 block_exclusive_count(int flag, u32 *total, DEV_SHARED u32 *words) {
  return block_exclusive_sum(flag ? 1u : 0u, total, words);
}

#elif TOVRIK_DEVICE_PASS

// CUDA and the stand-in (the OpenCL build's host C++ has no kernels that
// scan).
#define BLOCK_SCAN_MAX_WARPS 32

// The thread's number in its block and the block's size.
__device__ __forceinline__ unsigned int block_thread_rank(void) {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

__device__ __forceinline__ unsigned int block_thread_count(void) {
  return blockDim.x * blockDim.y * blockDim.z;
}

// The lanes of warp `warp` that exist in a block of `threads` threads: the
// last warp of a block whose size is no multiple of 32 is short, and a
// warp operation must name only lanes that call it.
__device__ __forceinline__ unsigned int block_warp_lanes(unsigned int warp, unsigned int threads) {
  unsigned int count = threads - warp * 32;
  return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
}

// The sum of value over lanes 0 .. this lane of the warp; `lanes` are the
// warp's lanes that exist, and all of them call.
__device__ __forceinline__ unsigned int warp_inclusive_sum(unsigned int value, unsigned int lanes) {
  const unsigned int lane = block_thread_rank() & 31;
  for (unsigned int delta = 1; delta < 32; delta *= 2) {
    unsigned int below = __shfl_up_sync(lanes, value, delta);
    if (lane >= delta) value += below;
  }
  return value;
}

// The sum of per_warp over the warps before this one, and in *total the sum
// over all; per_warp is the same in every lane of a warp. What both
// scans share.
__device__ __forceinline__ unsigned int block_scan_warps(unsigned int per_warp,
                                                         unsigned int *total) {
  __shared__ unsigned int warp_sums[BLOCK_SCAN_MAX_WARPS];
  const unsigned int rank = block_thread_rank();
  const unsigned int threads = block_thread_count();
  const unsigned int lane = rank & 31, warp = rank / 32;
  const unsigned int warps = (threads + 31) / 32;
  if (lane == 0) warp_sums[warp] = per_warp;
  __syncthreads();
  if (warp == 0) {
    // Each lane reads and then writes its own word only.
    unsigned int sum = lane < warps ? warp_sums[lane] : 0;
    sum = warp_inclusive_sum(sum, block_warp_lanes(0, threads));
    if (lane < warps) warp_sums[lane] = sum;
  }
  __syncthreads();
  unsigned int before = warp > 0 ? warp_sums[warp - 1] : 0;
  *total = warp_sums[warps - 1];
  // A following call writes warp_sums again: not before every thread has
  // read this one's.
  __syncthreads();
  return before;
}

// The sum of value over the threads of the block before this one; *total
// gets the sum over the whole block.
__device__ inline unsigned int block_exclusive_sum(unsigned int value, unsigned int *total) {
  const unsigned int lanes = block_warp_lanes(block_thread_rank() / 32, block_thread_count());
  unsigned int inclusive = warp_inclusive_sum(value, lanes);
  // The warp's total is the inclusive sum of its last lane.
  unsigned int warp_total = __shfl_sync(lanes, inclusive, 31 - __clz((int)lanes));
  return block_scan_warps(warp_total, total) + inclusive - value;
}

// For compaction: the number of threads before this one in the block whose
// flag is set (the slot of this thread's survivor), and in *total the
// number of survivors. A warp counts with one ballot.
__device__ inline unsigned int block_exclusive_count(bool flag, unsigned int *total) {
  const unsigned int rank = block_thread_rank();
  const unsigned int lane = rank & 31, warp = rank / 32;
  const unsigned int lanes = block_warp_lanes(warp, block_thread_count());
  const unsigned int ballot = __ballot_sync(lanes, flag);
  const unsigned int below = ballot & ((1u << lane) - 1);
  return block_scan_warps((unsigned int)__popc(ballot), total) + (unsigned int)__popc(below);
}

#endif

#endif
