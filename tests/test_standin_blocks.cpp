// The stand-in's blocks whose threads cooperate: shared memory (one per
// block, also dynamic), barriers, warp operations and the block scans of
// gpu/block_scan.h against serial references, and a barrier or warp
// operation that not every thread reaches, which must be a device fault.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "gpu/block_scan.h"
#include "gpu/gpu_runtime.h"

namespace {

class StandinBlocks : public testing::Test {
 protected:
  void SetUp() override { standin_reset(); }
  void TearDown() override { standin_reset(); }
};

template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared,
                   cudaStream_t stream, Args... args) {
  void *pointers[] = {&args...};
  return cudaLaunchKernel(kernel, grid, block, pointers, shared, stream);
}

// Device words that start at zero and are read back into a vector.
template <typename T>
struct device_array {
  T *d = nullptr;
  size_t n = 0;
  explicit device_array(size_t count) : n(count) {
    if (cudaMalloc((void **)&d, n * sizeof(T)) != cudaSuccess) d = nullptr;
    if (d != nullptr) cudaMemset(d, 0, n * sizeof(T));
  }
  ~device_array() { cudaFree(d); }
  std::vector<T> read() const {
    std::vector<T> v(n);
    cudaMemcpy(v.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost);
    return v;
  }
  void write(const std::vector<T> &v) {
    cudaMemcpy(d, v.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
};

__device__ unsigned int load(unsigned int *p) { return atomicAdd(p, 0); }

// Thread 0 of each block waits here until every block of the grid has
// arrived: the blocks then provably run at the same time, on different
// workers. Gives 1 when they all arrived within 10 seconds.
__device__ unsigned int meet_other_blocks(unsigned int *arrived) {
  atomicAdd(arrived, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(arrived) < gridDim.x && std::chrono::steady_clock::now() < deadline) {
  }
  return load(arrived) >= gridDim.x ? 1 : 0;
}

// ---- Shared memory ----

__global__ void shared_identity_kernel(unsigned int *arrived, unsigned int *met, unsigned int *out,
                                       uint64_t *addresses) {
  __shared__ unsigned int block_tag;
  __shared__ unsigned int words[256];
  const unsigned int t = threadIdx.x, n = blockDim.x;
  if (t == 0) block_tag = blockIdx.x + 1;
  words[t] = blockIdx.x * 1000 + t;
  __syncthreads();
  if (t == 0) atomicAdd(met, meet_other_blocks(arrived));
  __syncthreads();
  out[blockIdx.x * n + t] = block_tag * 1000000 + words[(t + 1) % n];
  addresses[blockIdx.x * n + t] = (uint64_t)(uintptr_t)&words[0];
}

TEST_F(StandinBlocks, SharedMemoryIsOneInstancePerBlock) {
  if (standin_worker_count() < 2) GTEST_SKIP() << "one worker runs one block at a time";
  // Every block writes its own values, waits until all blocks have written
  // theirs, and only then reads: with one instance for all blocks, a block
  // would read another's.
  const unsigned int blocks = standin_worker_count() < 4 ? 2 : 4, n = 256;
  device_array<unsigned int> counters(2), out(blocks * n);
  device_array<uint64_t> addresses(blocks * n);
  ASSERT_EQ(launch(shared_identity_kernel, dim3(blocks), dim3(n), 0, nullptr, counters.d,
                   counters.d + 1, out.d, addresses.d),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(counters.read()[1], blocks) << "the blocks did not run at the same time";
  std::vector<unsigned int> got = out.read();
  std::vector<uint64_t> where = addresses.read();
  for (unsigned int b = 0; b < blocks; b++) {
    for (unsigned int t = 0; t < n; t++) {
      ASSERT_EQ(got[b * n + t], (b + 1) * 1000000 + b * 1000 + (t + 1) % n) << b << " " << t;
      ASSERT_EQ(where[b * n + t], where[b * n]) << "threads of one block see one array";
    }
    for (unsigned int c = 0; c < b; c++) EXPECT_NE(where[b * n], where[c * n]) << b << " " << c;
  }
}

// ---- Barriers ----

// Round r: thread i writes words[i], all meet, thread i reads the word of
// thread i + r + 1, all meet again before the next round overwrites it.
__global__ void rotate_kernel(unsigned int rounds, unsigned int *out) {
  __shared__ unsigned int words[1024];
  const unsigned int n = block_thread_count(), i = block_thread_rank();
  unsigned int sum = 0;
  for (unsigned int r = 0; r < rounds; r++) {
    words[i] = (blockIdx.x << 24) ^ (r << 12) ^ (i * 7 + 1);
    __syncthreads();
    sum = sum * 31 + words[(i + r + 1) % n];
    __syncthreads();
  }
  out[blockIdx.x * n + i] = sum;
}

unsigned int rotate_expected(unsigned int block, unsigned int i, unsigned int n,
                             unsigned int rounds) {
  unsigned int sum = 0;
  for (unsigned int r = 0; r < rounds; r++) {
    unsigned int j = (i + r + 1) % n;
    sum = sum * 31 + ((block << 24) ^ (r << 12) ^ (j * 7 + 1));
  }
  return sum;
}

struct BlockShape {
  dim3 block;
  const char *name;
};

void PrintTo(const BlockShape &s, std::ostream *os) { *os << s.name; }

class StandinBarrier : public StandinBlocks, public testing::WithParamInterface<BlockShape> {};

TEST_P(StandinBarrier, EveryThreadSeesTheWordsWrittenBeforeIt) {
  const dim3 block = GetParam().block;
  const unsigned int n = block.x * block.y * block.z, blocks = 9, rounds = 4;
  device_array<unsigned int> out(blocks * n);
  ASSERT_EQ(launch(rotate_kernel, dim3(blocks), block, 0, nullptr, rounds, out.d), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> got = out.read();
  for (unsigned int b = 0; b < blocks; b++) {
    for (unsigned int i = 0; i < n; i++) {
      ASSERT_EQ(got[b * n + i], rotate_expected(b, i, n, rounds))
          << "block " << b << " thread " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StandinShapes, StandinBarrier,
                         testing::Values(BlockShape{dim3(1), "1"}, BlockShape{dim3(31), "31"},
                                         BlockShape{dim3(32), "32"}, BlockShape{dim3(33), "33"},
                                         BlockShape{dim3(256), "256"},
                                         BlockShape{dim3(1000), "1000"},
                                         BlockShape{dim3(1024), "1024"},
                                         BlockShape{dim3(8, 4, 2), "8x4x2"},
                                         BlockShape{dim3(3, 5, 7), "3x5x7"}));

// The predicate of thread i in each mode.
__device__ bool predicate_of(unsigned int mode, unsigned int i, unsigned int n) {
  switch (mode) {
    case 0: return false;
    case 1: return true;
    case 2: return i == n - 1;
    case 3: return i % 3 == 1;
    default: return i != 17;
  }
}

__global__ void syncthreads_reduce_kernel(unsigned int mode, unsigned int *out) {
  const unsigned int n = block_thread_count(), i = block_thread_rank();
  const bool p = predicate_of(mode, i, n);
  int count = __syncthreads_count(p);
  int all = __syncthreads_and(p);
  int any = __syncthreads_or(p);
  // Twice in a row: the second count must not mix with the first.
  int again = __syncthreads_count(!p);
  unsigned int *row = out + (blockIdx.x * n + i) * 4;
  row[0] = (unsigned int)count;
  row[1] = (unsigned int)all;
  row[2] = (unsigned int)any;
  row[3] = (unsigned int)again;
}

TEST_F(StandinBlocks, SyncthreadsCountAndOrOverTheWholeBlock) {
  const unsigned int n = 100, blocks = 3;
  for (unsigned int mode = 0; mode < 5; mode++) {
    unsigned int trues = 0;
    for (unsigned int i = 0; i < n; i++) trues += predicate_of(mode, i, n);
    device_array<unsigned int> out(blocks * n * 4);
    ASSERT_EQ(launch(syncthreads_reduce_kernel, dim3(blocks), dim3(n), 0, nullptr, mode, out.d),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned int> got = out.read();
    for (unsigned int t = 0; t < blocks * n; t++) {
      ASSERT_EQ(got[t * 4 + 0], trues) << "mode " << mode << " thread " << t;
      ASSERT_EQ(got[t * 4 + 1], trues == n ? 1u : 0u) << "mode " << mode;
      ASSERT_EQ(got[t * 4 + 2], trues > 0 ? 1u : 0u) << "mode " << mode;
      ASSERT_EQ(got[t * 4 + 3], n - trues) << "mode " << mode;
    }
  }
}

// One barrier in a helper, reached from both sides of a branch: the same
// barrier for every thread, as on a GPU.
__device__ void helper_barrier(void) { __syncthreads(); }

__global__ void barrier_in_helper_kernel(unsigned int *out) {
  __shared__ unsigned int words[64];
  const unsigned int i = threadIdx.x;
  words[i] = i + 1;
  if (i & 1)
    helper_barrier();
  else
    helper_barrier();
  out[i] = words[63 - i];
}

TEST_F(StandinBlocks, OneBarrierReachedThroughBothBranches) {
  device_array<unsigned int> out(64);
  ASSERT_EQ(launch(barrier_in_helper_kernel, dim3(1), dim3(64), 0, nullptr, out.d), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> got = out.read();
  for (unsigned int i = 0; i < 64; i++) EXPECT_EQ(got[i], 64 - i) << i;
}

// ---- Block scans ----

// Two exclusive sums back to back (the second over other values, so that a
// scan that let the next call overwrite its words early is caught), and the
// compaction of the odd values by block_exclusive_count.
__global__ void block_scan_kernel(const unsigned int *in, unsigned int *prefix,
                                  unsigned int *totals, unsigned int *compacted) {
  const unsigned int n = block_thread_count(), i = block_thread_rank();
  const unsigned int g = blockIdx.x * n + i;
  const unsigned int value = in[g];
  unsigned int total1, total2, survivors;
  unsigned int first = block_exclusive_sum(value, &total1);
  unsigned int second = block_exclusive_sum(value ^ 0x5A5A5u, &total2);
  bool survives = (value & 1) != 0;
  unsigned int slot = block_exclusive_count(survives, &survivors);
  if (survives) compacted[blockIdx.x * n + slot] = value;
  prefix[2 * g] = first;
  prefix[2 * g + 1] = second;
  totals[3 * g] = total1;
  totals[3 * g + 1] = total2;
  totals[3 * g + 2] = survivors;
}

class StandinBlockScan : public StandinBlocks, public testing::WithParamInterface<BlockShape> {};

TEST_P(StandinBlockScan, MatchesASerialScan) {
  const dim3 block = GetParam().block;
  const unsigned int n = block.x * block.y * block.z, blocks = 6;
  std::mt19937 random(n * 7919u + 1);
  std::vector<unsigned int> values(blocks * n);
  // Large values make the sums wrap, as unsigned sums do on both sides.
  for (unsigned int &v : values) v = random() >> (random() % 32);
  device_array<unsigned int> in(blocks * n), prefix(2 * blocks * n), totals(3 * blocks * n),
      compacted(blocks * n);
  in.write(values);
  ASSERT_EQ(launch(block_scan_kernel, dim3(blocks), block, 0, nullptr, (const unsigned int *)in.d,
                   prefix.d, totals.d, compacted.d),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> p = prefix.read(), t = totals.read(), c = compacted.read();
  for (unsigned int b = 0; b < blocks; b++) {
    unsigned int sum1 = 0, sum2 = 0;
    std::vector<unsigned int> survivors;
    for (unsigned int i = 0; i < n; i++) {
      unsigned int v = values[b * n + i];
      ASSERT_EQ(p[2 * (b * n + i)], sum1) << "block " << b << " thread " << i;
      ASSERT_EQ(p[2 * (b * n + i) + 1], sum2) << "block " << b << " thread " << i;
      sum1 += v;
      sum2 += v ^ 0x5A5A5u;
      if (v & 1) survivors.push_back(v);
    }
    for (unsigned int i = 0; i < n; i++) {
      ASSERT_EQ(t[3 * (b * n + i)], sum1) << "block " << b << " thread " << i;
      ASSERT_EQ(t[3 * (b * n + i) + 1], sum2) << "block " << b << " thread " << i;
      ASSERT_EQ(t[3 * (b * n + i) + 2], survivors.size()) << "block " << b << " thread " << i;
    }
    for (size_t k = 0; k < survivors.size(); k++) {
      ASSERT_EQ(c[b * n + k], survivors[k]) << "block " << b << " survivor " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StandinShapes, StandinBlockScan,
                         testing::Values(BlockShape{dim3(256), "256"},
                                         BlockShape{dim3(1024), "1024"}, BlockShape{dim3(1), "1"},
                                         BlockShape{dim3(33), "33"}, BlockShape{dim3(100), "100"},
                                         BlockShape{dim3(992), "992"},
                                         BlockShape{dim3(16, 8, 2), "16x8x2"}));

// ---- Warp operations ----

struct WarpCase {
  unsigned int threads;
  int width;
  int delta;     // of the shuffles up and down, and the xor lane mask
  int src_lane;  // of the indexed shuffle
};

void PrintTo(const WarpCase &c, std::ostream *os) {
  *os << c.threads << " threads, width " << c.width << ", delta " << c.delta << ", lane "
      << c.src_lane;
}

__device__ unsigned int value_of(unsigned int g) { return g * 2654435761u ^ 0x9E3779B9u; }
__device__ bool ballot_predicate(unsigned int g) { return (value_of(g) >> 7) % 3 == 0; }

// Every lane of every warp calls (the lanes of the block's short last
// warp are all it has); each row holds what one thread got.
__global__ void warp_ops_kernel(int width, int delta, int src_lane, unsigned int *out,
                                unsigned long long *wide, double *reals) {
  const unsigned int n = block_thread_count(), i = block_thread_rank();
  const unsigned int g = blockIdx.x * n + i;
  const unsigned int lanes = block_warp_lanes(i / 32, n);
  const unsigned int v = value_of(g);
  unsigned int *row = out + 8 * g;
  row[0] = __ballot_sync(lanes, ballot_predicate(g));
  row[1] = __shfl_sync(lanes, v, src_lane, width);
  row[2] = __shfl_up_sync(lanes, v, (unsigned int)delta, width);
  row[3] = __shfl_down_sync(lanes, v, (unsigned int)delta, width);
  row[4] = __shfl_xor_sync(lanes, v, delta, width);
  row[5] = (unsigned int)__all_sync(lanes, ballot_predicate(g));
  row[6] = (unsigned int)__any_sync(lanes, ballot_predicate(g));
  __syncwarp(lanes);
  row[7] = __popc(__ballot_sync(lanes, 1));
  wide[g] = __shfl_down_sync(lanes, (unsigned long long)v << 32 | g, (unsigned int)delta, width);
  reals[g] = __shfl_xor_sync(lanes, (double)v * 0.5, delta, width);
}

// The source lane of each shuffle as CUDA's programming guide defines it,
// or -1 where the lane keeps its own value.
int source_lane(int op, int lane, int width, int delta, int src_lane) {
  int group = lane / width * width;
  switch (op) {
    case 1: return group + src_lane % width;
    case 2: return lane % width >= delta ? lane - delta : -1;
    case 3: return lane % width + delta < width ? lane + delta : -1;
    default: {
      int j = lane ^ delta;
      return j / width > lane / width ? -1 : j;  // later groups give the own value
    }
  }
}

class StandinWarp : public StandinBlocks, public testing::WithParamInterface<WarpCase> {};

TEST_P(StandinWarp, BallotsAndShufflesMatchTheirDefinitions) {
  const WarpCase c = GetParam();
  const unsigned int n = c.threads, blocks = 3;
  device_array<unsigned int> out(8 * blocks * n);
  device_array<unsigned long long> wide(blocks * n);
  device_array<double> reals(blocks * n);
  ASSERT_EQ(launch(warp_ops_kernel, dim3(blocks), dim3(n), 0, nullptr, c.width, c.delta, c.src_lane,
                   out.d, wide.d, reals.d),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> got = out.read();
  std::vector<unsigned long long> got_wide = wide.read();
  std::vector<double> got_reals = reals.read();
  for (unsigned int b = 0; b < blocks; b++) {
    for (unsigned int i = 0; i < n; i++) {
      const unsigned int g = b * n + i, warp_first = b * n + i / 32 * 32;
      const unsigned int present = n - i / 32 * 32 < 32 ? n - i / 32 * 32 : 32;
      const int lane = (int)(i % 32);
      unsigned int ballot = 0;
      for (unsigned int l = 0; l < present; l++) {
        if (ballot_predicate(warp_first + l)) ballot |= 1u << l;
      }
      const unsigned int full = present == 32 ? 0xFFFFFFFFu : (1u << present) - 1;
      // A source past the block's end does not exist: the lane keeps its value.
      auto shuffled = [&](int op) {
        int j = source_lane(op, lane, c.width, c.delta, c.src_lane);
        return j < 0 || j >= (int)present ? value_of(g) : value_of(warp_first + (unsigned int)j);
      };
      const unsigned int *row = &got[8 * g];
      ASSERT_EQ(row[0], ballot) << "ballot, thread " << g;
      ASSERT_EQ(row[1], shuffled(1)) << "__shfl_sync, thread " << g;
      ASSERT_EQ(row[2], shuffled(2)) << "__shfl_up_sync, thread " << g;
      ASSERT_EQ(row[3], shuffled(3)) << "__shfl_down_sync, thread " << g;
      ASSERT_EQ(row[4], shuffled(4)) << "__shfl_xor_sync, thread " << g;
      ASSERT_EQ(row[5], ballot == full ? 1u : 0u) << "__all_sync, thread " << g;
      ASSERT_EQ(row[6], ballot != 0 ? 1u : 0u) << "__any_sync, thread " << g;
      ASSERT_EQ(row[7], present) << "__popc of a full ballot, thread " << g;
      int j = source_lane(3, lane, c.width, c.delta, c.src_lane);
      unsigned int src = j < 0 || j >= (int)present ? g : warp_first + (unsigned int)j;
      ASSERT_EQ(got_wide[g], (unsigned long long)value_of(src) << 32 | src) << "64 bits, " << g;
      j = source_lane(4, lane, c.width, c.delta, c.src_lane);
      src = j < 0 || j >= (int)present ? g : warp_first + (unsigned int)j;
      ASSERT_EQ(got_reals[g], (double)value_of(src) * 0.5) << "double, thread " << g;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StandinCases, StandinWarp,
                         testing::Values(WarpCase{64, 32, 1, 0}, WarpCase{64, 32, 5, 31},
                                         WarpCase{64, 32, 16, 7}, WarpCase{64, 16, 3, 9},
                                         WarpCase{64, 16, 16, 17}, WarpCase{64, 8, 7, 3},
                                         WarpCase{64, 4, 2, 6}, WarpCase{64, 2, 1, 1},
                                         WarpCase{64, 1, 1, 0}, WarpCase{48, 32, 1, 20},
                                         WarpCase{48, 16, 4, 15}, WarpCase{7, 32, 2, 3},
                                         WarpCase{1024, 32, 13, 11}));

// Two halves of a warp meet separately, at different calls, as masks allow.
__global__ void half_warps_kernel(unsigned int *out) {
  const unsigned int lane = threadIdx.x & 31;
  unsigned int ballot;
  if (lane < 16) {
    ballot = __ballot_sync(0x0000FFFFu, lane % 3 == 0);
    __syncwarp(0x0000FFFFu);
  } else {
    ballot = __ballot_sync(0xFFFF0000u, lane % 5 == 0);
    __syncwarp(0xFFFF0000u);
  }
  out[threadIdx.x] = ballot;
}

TEST_F(StandinBlocks, HalvesOfAWarpMeetSeparately) {
  device_array<unsigned int> out(64);
  ASSERT_EQ(launch(half_warps_kernel, dim3(1), dim3(64), 0, nullptr, out.d), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned int low = 0, high = 0;
  for (unsigned int l = 0; l < 32; l++) {
    if (l < 16 && l % 3 == 0) low |= 1u << l;
    if (l >= 16 && l % 5 == 0) high |= 1u << l;
  }
  std::vector<unsigned int> got = out.read();
  for (unsigned int i = 0; i < 64; i++) EXPECT_EQ(got[i], i % 32 < 16 ? low : high) << i;
}

// The first thread of the block to call a warp operation is thread 32: the
// first warp has ended by then and is left out.
__global__ void second_warp_only_kernel(unsigned int *out) {
  const unsigned int i = threadIdx.x;
  if (i >= 32) {
    unsigned int ballot = __ballot_sync(0xFFFFFFFFu, i % 2 == 0);
    out[blockIdx.x * 64 + i] = __shfl_sync(0xFFFFFFFFu, ballot ^ i, 31);
  } else {
    out[blockIdx.x * 64 + i] = i;
  }
}

TEST_F(StandinBlocks, FirstWarpOperationInALaterWarp) {
  device_array<unsigned int> out(2 * 64);
  ASSERT_EQ(launch(second_warp_only_kernel, dim3(2), dim3(64), 0, nullptr, out.d), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> got = out.read();
  for (unsigned int k = 0; k < 2 * 64; k++) {
    unsigned int i = k % 64;
    EXPECT_EQ(got[k], i < 32 ? i : 0x55555555u ^ 63u) << k;
  }
}

// __activemask() gives the lanes that call it together: those in the
// branch, those at the same call, those that have not exited (and then make
// a mask for a ballot).
__global__ void activemask_kernel(int mode, unsigned int *out) {
  const unsigned int i = threadIdx.x, lane = i & 31;
  if (mode == 0) {
    if (lane < 7) out[2 * i] = __activemask();
  } else if (mode == 1) {
    if (lane % 2 == 0)
      out[2 * i] = __activemask();
    else
      out[2 * i] = __activemask();
  } else {
    if (i >= 40) return;
    unsigned int active = __activemask();
    out[2 * i] = active;
    out[2 * i + 1] = __ballot_sync(active, lane % 2 == 1);
  }
}

TEST_F(StandinBlocks, ActivemaskGivesTheLanesThatCallTogether) {
  const unsigned int n = 64;
  for (int mode = 0; mode < 3; mode++) {
    device_array<unsigned int> out(2 * n);
    ASSERT_EQ(launch(activemask_kernel, dim3(1), dim3(n), 0, nullptr, mode, out.d), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned int> got = out.read();
    for (unsigned int i = 0; i < n; i++) {
      const unsigned int lane = i & 31;
      if (mode == 0 && lane < 7) {
        EXPECT_EQ(got[2 * i], 0x7Fu) << i;
      }
      if (mode == 1) {
        EXPECT_EQ(got[2 * i], lane % 2 == 0 ? 0x55555555u : 0xAAAAAAAAu) << i;
      }
      if (mode == 2 && i < 40) {
        unsigned int staying = i < 32 ? 0xFFFFFFFFu : 0xFFu;  // threads 40 .. 63 exited
        EXPECT_EQ(got[2 * i], staying) << i;
        EXPECT_EQ(got[2 * i + 1], staying & 0xAAAAAAAAu) << i;
      }
    }
  }
}

TEST(StandinIntrinsics, BitCounts) {
  const unsigned int values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x00F0F000u, 12345678u};
  for (unsigned int v : values) {
    int bits = 0, lowest = 0;
    for (int b = 31; b >= 0; b--) {
      if (v >> b & 1) {
        bits++;
        lowest = b + 1;
      }
    }
    EXPECT_EQ(__popc(v), bits) << v;
    EXPECT_EQ(__ffs((int)v), lowest) << v;
    EXPECT_EQ(__popcll((unsigned long long)v << 32 | v), 2 * bits) << v;
    EXPECT_EQ(__ffsll((long long)v << 32), lowest == 0 ? 0 : lowest + 32) << v;
  }
}

// ---- Dynamic shared memory ----

// Each thread writes the words j = i, i + n, ... of the block's dynamic
// shared memory (and a static array beside it), the blocks meet, and each
// thread then sums the words of thread i + 1: all of them are the block's
// own and the launch's size.
__global__ void dynamic_shared_kernel(unsigned int words, unsigned int *arrived, unsigned int *met,
                                      unsigned int *out) {
  EXTERN_SHARED(unsigned int, dynamic);
  __shared__ unsigned int beside[128];
  const unsigned int n = blockDim.x, i = threadIdx.x;
  for (unsigned int j = i; j < words; j += n) dynamic[j] = blockIdx.x * 0x100000u + j;
  if (i < 128) beside[i] = 0xFFFFFFFFu;
  __syncthreads();
  if (i == 0) atomicAdd(met, meet_other_blocks(arrived));
  __syncthreads();
  unsigned int sum = 0;
  for (unsigned int j = (i + 1) % n; j < words; j += n) sum += dynamic[j];
  if (beside[(i + 1) % 128] != 0xFFFFFFFFu) sum = 0xDEADu;
  out[blockIdx.x * n + i] = sum;
  if (i == 0) out[gridDim.x * n + blockIdx.x] = (unsigned int)((uintptr_t)dynamic % 256);
}

class StandinDynamicShared : public StandinBlocks,
                             public testing::WithParamInterface<unsigned int> {};

TEST_P(StandinDynamicShared, HasTheLaunchsSizeForEachBlock) {
  if (standin_worker_count() < 2) GTEST_SKIP() << "one worker runs one block at a time";
  const unsigned int bytes = GetParam(), words = bytes / 4, n = 128, blocks = 2;
  device_array<unsigned int> counters(2), out(blocks * n + blocks);
  ASSERT_EQ(launch(dynamic_shared_kernel, dim3(blocks), dim3(n), bytes, nullptr, words, counters.d,
                   counters.d + 1, out.d),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(counters.read()[1], blocks) << "the blocks did not run at the same time";
  std::vector<unsigned int> got = out.read();
  for (unsigned int b = 0; b < blocks; b++) {
    for (unsigned int i = 0; i < n; i++) {
      unsigned int sum = 0;
      for (unsigned int j = (i + 1) % n; j < words; j += n) sum += b * 0x100000u + j;
      ASSERT_EQ(got[b * n + i], sum) << bytes << " bytes, block " << b << " thread " << i;
    }
    EXPECT_EQ(got[blocks * n + b], 0u) << "aligned to 256 bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(StandinBytes, StandinDynamicShared,
                         testing::Values(4u, 1000u, 4096u, 40000u, 48u * 1024));

TEST_F(StandinBlocks, SharedMemoryLimitIsReportedAndEnforced) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.sharedMemPerBlock, 49152u);
  int value = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlock, 0), cudaSuccess);
  EXPECT_EQ(value, 49152);
  device_array<unsigned int> counters(2), out(2 * 128 + 2);
  EXPECT_EQ(launch(dynamic_shared_kernel, dim3(1), dim3(128), 49153, nullptr, 0u, counters.d,
                   counters.d + 1, out.d),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Refused at the launch and no device fault: the next launch runs.
  EXPECT_EQ(launch(dynamic_shared_kernel, dim3(1), dim3(128), 512, nullptr, 128u, counters.d,
                   counters.d + 1, out.d),
            cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.read()[0], 1u);
}

// ---- Plain and cooperating kernels side by side ----

__global__ void plain_kernel(unsigned int *out, unsigned int salt) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = i * 3 + salt;
}

TEST_F(StandinBlocks, PlainAndCooperatingKernelsShareTheWorkers) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  const unsigned int n = 256, blocks = 40;
  device_array<unsigned int> plain(blocks * n), rotated(blocks * n);
  for (unsigned int round = 0; round < 8; round++) {
    ASSERT_EQ(launch(plain_kernel, dim3(blocks), dim3(n), 0, a, plain.d, round), cudaSuccess);
    ASSERT_EQ(launch(rotate_kernel, dim3(blocks), dim3(n), 0, b, round % 3 + 1, rotated.d),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned int> p = plain.read(), r = rotated.read();
    for (unsigned int k = 0; k < blocks * n; k++) {
      ASSERT_EQ(p[k], k * 3 + round) << k;
      ASSERT_EQ(r[k], rotate_expected(k / n, k % n, n, round % 3 + 1)) << k;
    }
  }
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

// ---- Barriers that not every thread reaches ----

// Each kernel raises passed[i] when thread i got past the operation at
// fault, and counts its threads that started and those whose stack was
// unwound (a local object's constructor and destructor).
struct thread_witness {
  unsigned int *unwound;
  explicit thread_witness(unsigned int *counters) : unwound(counters + 1) {
    atomicAdd(counters, 1);
  }
  ~thread_witness() { atomicAdd(unwound, 1); }
};

__global__ void exits_before_barrier_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x == 5) return;
  __syncthreads();
  passed[threadIdx.x] = 1;
}

__global__ void barrier_in_branch_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x < 16) {
    __syncthreads();
    passed[threadIdx.x] = 1;
  }
}

__global__ void two_barriers_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x & 1) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  passed[threadIdx.x] = 1;
}

__global__ void uneven_loop_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  for (unsigned int r = 0; r < threadIdx.x % 3 + 1; r++) {
    __syncthreads();
    passed[threadIdx.x] += 1;
  }
}

__global__ void count_and_plain_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x < 8)
    __syncthreads_count(1);
  else
    __syncthreads();
  passed[threadIdx.x] = 1;
}

__global__ void late_first_barrier_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x == 40) {
    __syncthreads();
    passed[threadIdx.x] = 1;
  }
}

__global__ void lane_exits_before_ballot_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if (threadIdx.x == 3) return;
  __ballot_sync(0xFFFFFFFFu, 1);
  passed[threadIdx.x] = 1;
}

__global__ void mask_without_own_lane_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  __ballot_sync(0x2u, 1);  // lane 0 is not in it
  passed[threadIdx.x] = 1;
}

__global__ void masks_disagree_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  const unsigned int lane = threadIdx.x & 31;
  __shfl_sync(lane < 16 ? 0xFFFFFFFFu : 0xFFFF0000u, lane, 0);
  passed[threadIdx.x] = 1;
}

__global__ void warp_op_beside_barrier_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if ((threadIdx.x & 31) < 16)
    __ballot_sync(0xFFFFFFFFu, 1);
  else
    __syncthreads();
  passed[threadIdx.x] = 1;
}

__global__ void different_warp_ops_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  if ((threadIdx.x & 31) < 16)
    __ballot_sync(0xFFFFFFFFu, 1);
  else
    __shfl_sync(0xFFFFFFFFu, 1u, 0);
  passed[threadIdx.x] = 1;
}

__global__ void bad_width_kernel(unsigned int *counters, unsigned int *passed) {
  thread_witness w(counters);
  __shfl_sync(0xFFFFFFFFu, threadIdx.x, 0, 12);
  passed[threadIdx.x] = 1;
}

struct FaultKernel {
  const char *name;
  void (*kernel)(unsigned int *, unsigned int *);
  unsigned int threads;
  unsigned int started;  // threads that start before the fault
  unsigned int passed;   // threads that got past the operation
  const char *says[2];   // in the report
};

void PrintTo(const FaultKernel &c, std::ostream *os) { *os << c.name; }

class StandinBarrierFault : public StandinBlocks,
                            public testing::WithParamInterface<FaultKernel> {};

TEST_P(StandinBarrierFault, IsAStickyDeviceFaultNotAHang) {
  const FaultKernel c = GetParam();
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  device_array<unsigned int> counters(2), passed(c.threads), other(4);
  ASSERT_EQ(launch(c.kernel, dim3(1), dim3(c.threads), 0, s, counters.d, passed.d), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalInstruction);
  const std::string report = standin_fault_message();
  EXPECT_NE(report.find("test_standin_blocks.cpp:"), std::string::npos) << report;
  for (const char *text : c.says) {
    if (text != nullptr) {
      EXPECT_NE(report.find(text), std::string::npos) << report;
    }
  }
  cudaStreamDestroy(s);
  standin_reset();  // the fault holds the device until then
  // No thread went on past the fault (but those that passed before it), and
  // every thread that started was unwound: no fiber's stack is left in use.
  unsigned int got_passed = 0;
  for (unsigned int x : passed.read()) got_passed += x;
  EXPECT_EQ(got_passed, c.passed);
  std::vector<unsigned int> lives = counters.read();
  EXPECT_EQ(lives[0], c.started);
  EXPECT_EQ(lives[1], c.started);
}

INSTANTIATE_TEST_SUITE_P(
    StandinKernels, StandinBarrierFault,
    testing::Values(
        FaultKernel{"ExitBeforeBarrier",
                    exits_before_barrier_kernel,
                    64,
                    64,
                    0,
                    {"thread (0,0,0) waits at __syncthreads()", "thread (5,0,0) has exited"}},
        FaultKernel{"BarrierInABranch",
                    barrier_in_branch_kernel,
                    64,
                    64,
                    0,
                    {"waits at __syncthreads()", "thread (16,0,0) has exited"}},
        FaultKernel{
            "TwoBarriers",
            two_barriers_kernel,
            64,
            64,
            0,
            {"thread (0,0,0) waits at __syncthreads()", "thread (1,0,0) waits at __syncthreads()"}},
        FaultKernel{"UnevenLoop",
                    uneven_loop_kernel,
                    32,
                    32,
                    32,
                    {"thread (0,0,0) has exited", "waits at __syncthreads()"}},
        FaultKernel{"CountBesidePlain",
                    count_and_plain_kernel,
                    32,
                    32,
                    0,
                    {"waits at __syncthreads_count()", "thread (8,0,0) waits at __syncthreads()"}},
        FaultKernel{"LateFirstBarrier",
                    late_first_barrier_kernel,
                    64,
                    64,
                    0,
                    {"thread (40,0,0) waits at __syncthreads()", "thread (0,0,0) has exited"}},
        FaultKernel{"LaneExitsBeforeBallot",
                    lane_exits_before_ballot_kernel,
                    32,
                    32,
                    0,
                    {"waits at __ballot_sync() with mask 0xffffffff", "thread (3,0,0) has exited"}},
        FaultKernel{"MaskWithoutOwnLane",
                    mask_without_own_lane_kernel,
                    64,
                    1,
                    0,
                    {"thread (0,0,0) calls __ballot_sync() with mask 0x00000002",
                     "leaves out its own lane"}},
        FaultKernel{"MasksDisagree",
                    masks_disagree_kernel,
                    32,
                    32,
                    16,
                    {"waits at __shfl_sync() with mask 0xffffffff", "thread (16,0,0) has exited"}},
        FaultKernel{"WarpOperationBesideBarrier",
                    warp_op_beside_barrier_kernel,
                    32,
                    32,
                    0,
                    {"waits at __ballot_sync()", "thread (16,0,0) waits at __syncthreads()"}},
        FaultKernel{"DifferentWarpOperations",
                    different_warp_ops_kernel,
                    32,
                    32,
                    0,
                    {"thread (0,0,0) waits at __ballot_sync() with mask 0xffffffff",
                     "thread (16,0,0) waits at __shfl_sync() with mask 0xffffffff"}},
        FaultKernel{"WidthNotAPowerOfTwo",
                    bad_width_kernel,
                    32,
                    1,
                    0,
                    {"__shfl_sync() with width 12", nullptr}}));

// Holds its stream until the host raises *gate.
__global__ void gate_kernel(unsigned int *gate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(gate) == 0 && std::chrono::steady_clock::now() < deadline) {
  }
}

TEST_F(StandinBlocks, AFaultStopsTheDeviceUntilReset) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  device_array<unsigned int> gate(1), counters(2), passed(64), target(4);
  unsigned int *host;
  ASSERT_EQ(cudaHostAlloc((void **)&host, 16, 0), cudaSuccess);
  for (int k = 0; k < 4; k++) host[k] = 77;
  // Queued behind the faulting kernel before it runs: the copy is dropped.
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), 0, s, gate.d), cudaSuccess);
  ASSERT_EQ(launch(exits_before_barrier_kernel, dim3(1), dim3(64), 0, s, counters.d, passed.d),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(target.d, host, 16, cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // nothing has failed yet
  atomicAdd(gate.d, 1);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalInstruction);
  // Sticky: read twice, and every call that needs the device reports it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorIllegalInstruction);
  void *p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaMemcpyAsync(target.d, host, 16, cudaMemcpyHostToDevice, s),
            cudaErrorIllegalInstruction);
  unsigned int seen[4] = {1, 1, 1, 1};
  EXPECT_EQ(cudaMemcpy(seen, target.d, 16, cudaMemcpyDeviceToHost), cudaErrorIllegalInstruction);
  EXPECT_EQ(launch(plain_kernel, dim3(1), dim3(4), 0, s, target.d, 5u),
            cudaErrorIllegalInstruction);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorIllegalInstruction),
               "an illegal instruction was encountered");
  // The device facts stay readable.
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorIllegalInstruction);

  standin_reset();
  EXPECT_STREQ(standin_fault_message(), "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(seen, target.d, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned int v : seen) EXPECT_EQ(v, 0u) << "the queued copy was dropped";
  // Usable again, also on every worker whose fibers the fault unwound.
  const unsigned int n = 256, blocks = 4 * (unsigned int)standin_worker_count();
  device_array<unsigned int> out(blocks * n);
  ASSERT_EQ(launch(rotate_kernel, dim3(blocks), dim3(n), 0, nullptr, 3u, out.d), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned int> got = out.read();
  for (unsigned int k = 0; k < blocks * n; k++) {
    ASSERT_EQ(got[k], rotate_expected(k / n, k % n, n, 3)) << k;
  }
  cudaFreeHost(host);
}

// Block 0 faults; every other block holds its worker until the host has
// seen the fault, and then counts itself.
__global__ void one_bad_block_kernel(unsigned int *release, unsigned int *ran) {
  if (blockIdx.x == 0) {
    if (threadIdx.x == 0) return;
    __syncthreads();
  } else if (threadIdx.x == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (load(release) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    atomicAdd(ran, 1);
  }
}

TEST_F(StandinBlocks, AFaultInOneBlockStopsTheBlocksNotStarted) {
  const unsigned int blocks = 1000;
  device_array<unsigned int> release(1), ran(1);
  ASSERT_EQ(launch(one_bad_block_kernel, dim3(blocks), dim3(32), 0, nullptr, release.d, ran.d),
            cudaSuccess);
  // The fault is there as soon as the block has met it, before the launch ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cudaPeekAtLastError() == cudaSuccess && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalInstruction);
  atomicAdd(release.d, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalInstruction);
  EXPECT_NE(std::string(standin_fault_message()).find("in block (0,0,0)"), std::string::npos)
      << standin_fault_message();
  standin_reset();
  // Only the blocks the other workers held when the fault came have run.
  EXPECT_LT(ran.read()[0], (unsigned int)standin_worker_count());
}

// ---- Fiber stacks ----

// A kernel thread's stack on a fiber: 64 KiB, 256 KiB in the sanitizer
// builds, whose frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TEST_SANITIZED 1
#endif
#endif
#ifndef TEST_SANITIZED
#define TEST_SANITIZED 0
#endif
const size_t kFiberStack = (size_t)(TEST_SANITIZED ? 256 : 64) << 10;

// Fills `bytes` of the thread's stack once its block has met, and checks
// them after a barrier at which every other thread of the block has run.
__global__ void stack_use_kernel(unsigned int bytes, unsigned int *intact) {
  __syncthreads();
  volatile unsigned char *use = static_cast<unsigned char *>(__builtin_alloca(bytes));
  for (unsigned int i = 0; i < bytes; i++) use[i] = (unsigned char)(i ^ threadIdx.x);
  __syncthreads();
  unsigned int same = 1;
  for (unsigned int i = 0; i < bytes; i++) same &= use[i] == (unsigned char)(i ^ threadIdx.x);
  intact[blockIdx.x * blockDim.x + threadIdx.x] = same;
}

class StandinFiberStack : public StandinBlocks, public testing::WithParamInterface<unsigned int> {};

TEST_P(StandinFiberStack, HoldsWhatEachThreadKeepsOnIt) {
  const unsigned int threads = 256, blocks = 2;
  device_array<unsigned int> intact(blocks * threads);
  ASSERT_EQ(launch(stack_use_kernel, dim3(blocks), dim3(threads), 0, nullptr, GetParam(), intact.d),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(intact.read(), std::vector<unsigned int>(blocks * threads, 1));
}

// A few words, and all but 8 KiB of the stack for the frames above.
INSTANTIATE_TEST_SUITE_P(Bytes, StandinFiberStack,
                         testing::Values(64u, (unsigned int)(kFiberStack - (8 << 10))));

// Thread 1, on a fiber (thread 0 runs on the worker's own stack), uses 1
// KiB more than its stack has: the process stops with the overrun named,
// or under ASan, whose guard is poisoned, with ASan's report.
TEST(StandinFiberStackDeathTest, AnOverrunStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *expected = "thread 1 of a block overran its stack of";
#if defined(__SANITIZE_ADDRESS__)
  expected = "AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  expected = "AddressSanitizer";
#endif
#endif
  EXPECT_DEATH(
      {
        device_array<unsigned int> intact(2);
        launch(stack_use_kernel, dim3(1), dim3(2), 0, nullptr, (unsigned int)(kFiberStack + 1024),
               intact.d);
        cudaDeviceSynchronize();
      },
      expected);
}

}  // namespace
