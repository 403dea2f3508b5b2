// Built by nvcc in the CUDA build only, never run: the device code that
// test_standin_blocks.cpp runs on the CPU stand-in (gpu/block_scan.h,
// EXTERN_SHARED, the barriers and warp operations) must also compile for
// the GPU, from the same source.
#include "gpu/block_scan.h"

// Each block compacts the offsets of its odd words into the front of its
// segment of out, staged through dynamic shared memory, and puts the sum
// and the survivor count after them; each warp also counts its survivors.
__global__ void block_scan_compile_check(const unsigned int *in, unsigned int *out,
                                         unsigned int *per_warp) {
  EXTERN_SHARED(unsigned int, staged);
  const unsigned int n = block_thread_count(), i = block_thread_rank();
  staged[i] = in[blockIdx.x * n + i];
  __syncthreads();
  unsigned int total, survivors;
  const unsigned int offset = block_exclusive_sum(staged[i], &total);
  const bool survives = (staged[i] & 1) != 0;
  const unsigned int slot = block_exclusive_count(survives, &survivors);
  unsigned int *segment = out + blockIdx.x * (n + 2);
  if (survives) segment[slot] = offset;
  if (__syncthreads_or(survives) && i == 0) {
    segment[n] = total;
    segment[n + 1] = survivors;
  }
  const unsigned int votes = __ballot_sync(__activemask(), survives);
  __syncwarp();
  if ((i & 31) == 0) per_warp[blockIdx.x * ((n + 31) / 32) + i / 32] = (unsigned int)__popc(votes);
}
