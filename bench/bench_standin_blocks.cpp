// Why: a kernel whose threads cooperate (a device sieve that compacts its
// survivors with block-wide scans) runs its blocks' threads as fibers on
// the stand-in, and must know what a barrier costs there; kernels that never
// meet must keep the plain loop's speed. Each launch has 917504 threads, as
// bench_standin.cpp's: a kernel that never meets (compare with
// BM_EmptyLaunch there, and with a build from before the fibers), kernels
// with 1 and 17 barriers per thread in blocks of 256 and 1024 threads (the
// difference of the two over 16 barriers is the cost of one barrier per
// thread), a ballot and a shuffle per thread, and block_exclusive_sum per
// thread. TOVRIK_STANDIN_WORKERS=1 gives the cost on one core.
#include <benchmark/benchmark.h>

#include "gpu/block_scan.h"
#include "gpu/gpu_runtime.h"

namespace {

const unsigned int kThreads = 917504;

__global__ void plain_kernel(unsigned int *data) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  data[i] += 1;
}

__global__ void barrier_kernel(unsigned int *data, int barriers) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  for (int b = 0; b < barriers; b++) __syncthreads();
  data[i] += 1;
}

__global__ void warp_kernel(unsigned int *data) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int votes = __ballot_sync(0xFFFFFFFFu, data[i] & 1);
  data[i] = __shfl_xor_sync(0xFFFFFFFFu, data[i], 1) + votes;
}

__global__ void scan_kernel(unsigned int *data) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x, total;
  data[i] = block_exclusive_sum(data[i] & 0xFF, &total) + total;
}

unsigned int *device_buffer() {
  static unsigned int *d = nullptr;
  if (d == nullptr) {
    cudaMalloc((void **)&d, kThreads * 4);
    cudaMemset(d, 0, kThreads * 4);
  }
  return d;
}

template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), unsigned int block, Args... args) {
  void *pointers[] = {&args...};
  cudaLaunchKernel(kernel, dim3(kThreads / block), dim3(block), pointers, 0, nullptr);
  cudaDeviceSynchronize();
}

void BM_PlainLaunch(benchmark::State &state) {
  unsigned int *d = device_buffer();
  for (auto _ : state) launch(plain_kernel, 256, d);
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_PlainLaunch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Items are thread-barriers: one thread passing one barrier.
void BM_Barriers(benchmark::State &state) {
  unsigned int *d = device_buffer();
  const unsigned int block = (unsigned int)state.range(0);
  const int barriers = (int)state.range(1);
  for (auto _ : state) launch(barrier_kernel, block, d, barriers);
  state.SetItemsProcessed(state.iterations() * kThreads * barriers);
}
BENCHMARK(BM_Barriers)
    ->ArgNames({"block", "barriers"})
    ->Args({256, 1})
    ->Args({256, 17})
    ->Args({1024, 1})
    ->Args({1024, 17})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BallotAndShuffle(benchmark::State &state) {
  unsigned int *d = device_buffer();
  for (auto _ : state) launch(warp_kernel, 256, d);
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BallotAndShuffle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockExclusiveSum(benchmark::State &state) {
  unsigned int *d = device_buffer();
  const unsigned int block = (unsigned int)state.range(0);
  for (auto _ : state) launch(scan_kernel, block, d);
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BlockExclusiveSum)
    ->ArgName("block")
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
