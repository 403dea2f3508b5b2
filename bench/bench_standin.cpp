// Why: every candidate the CPU build tests runs through the stand-in's
// launch path, so its own cost must vanish beside the kernels'. Reports the
// time of an empty launch of 917504 threads, one stream's copy of 917504
// words followed by a trivial kernel, and the overhead of a launch whose
// body takes about 100 ns per thread, relative to the same work split by
// hand over the same number of threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "gpu/gpu_runtime.h"

namespace {

const unsigned int kThreads = 917504;

__global__ void empty_kernel(unsigned int *) {}

__global__ void touch_kernel(unsigned int *data) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  data[i] += 1;
}

// About 100 ns of dependent integer work, whose result is kept.
__device__ inline unsigned int busy_body(unsigned int x, int rounds) {
  for (int r = 0; r < rounds; r++) x = x * 1664525u + 1013904223u + (x >> 7);
  return x;
}

int busy_rounds = 1;

__global__ void busy_kernel(unsigned int *data, int rounds) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  data[i] = busy_body(i, rounds);
}

template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), cudaStream_t stream, Args... args) {
  void *pointers[] = {&args...};
  cudaLaunchKernel(kernel, dim3(kThreads / 256), dim3(256), pointers, 0, stream);
}

unsigned int *device_buffer() {
  static unsigned int *d = nullptr;
  if (d == nullptr) {
    cudaMalloc((void **)&d, kThreads * 4);
    cudaMemset(d, 0, kThreads * 4);
  }
  return d;
}

void BM_EmptyLaunch(benchmark::State &state) {
  unsigned int *d = device_buffer();
  for (auto _ : state) {
    launch(empty_kernel, nullptr, d);
    cudaDeviceSynchronize();
  }
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_EmptyLaunch)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyAndTrivialKernel(benchmark::State &state) {
  unsigned int *d = device_buffer();
  unsigned int *h;
  cudaHostAlloc((void **)&h, kThreads * 4, 0);
  for (unsigned int i = 0; i < kThreads; i++) h[i] = i;
  cudaStream_t s;
  cudaStreamCreate(&s);
  for (auto _ : state) {
    cudaMemcpyAsync(d, h, kThreads * 4, cudaMemcpyHostToDevice, s);
    launch(touch_kernel, s, d);
    cudaStreamSynchronize(s);
  }
  cudaStreamDestroy(s);
  cudaFreeHost(h);
}
BENCHMARK(BM_CopyAndTrivialKernel)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Rounds of busy_body that take about 100 ns on this machine.
int calibrate_rounds() {
  for (int rounds = 8;; rounds *= 2) {
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned int i = 0; i < 100000; i++) {
      unsigned int x = busy_body(i, rounds);
      benchmark::DoNotOptimize(x);
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        100000;
    if (ns >= 100) return rounds;
  }
}

void BM_BusyLaunch(benchmark::State &state) {
  unsigned int *d = device_buffer();
  int rounds = busy_rounds;
  for (auto _ : state) {
    launch(busy_kernel, nullptr, d, rounds);
    cudaDeviceSynchronize();
  }
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BusyLaunch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work split by hand over as many threads as the pool has.
void BM_BusyByHand(benchmark::State &state) {
  std::vector<unsigned int> data(kThreads);
  int rounds = busy_rounds;
  int workers = standin_worker_count();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
      threads.emplace_back([&, w] {
        unsigned int lo = (unsigned int)((uint64_t)kThreads * w / workers);
        unsigned int hi = (unsigned int)((uint64_t)kThreads * (w + 1) / workers);
        for (unsigned int i = lo; i < hi; i++) data[i] = busy_body(i, rounds);
      });
    }
    for (auto &t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BusyByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  busy_rounds = calibrate_rounds();
  printf("busy kernel: %d rounds per thread (about 100 ns), %d workers\n", busy_rounds,
         standin_worker_count());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
