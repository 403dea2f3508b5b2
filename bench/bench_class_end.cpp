// Why: every class ends by reading back what its kernels found. At GridSize
// 3 the result array is 128 MB, and copying and clearing all of it cost more
// than a small class itself; the found list reads only the rows that hold a
// factor. Reports the read-back of a class without factors and with a few,
// beside the whole-array copy and clear it replaced, for 2^20 rows (CPU
// build: the stand-in's memory, factors recorded as a kernel records them).
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_common.h"
#include "host/run/class_runner.h"
#include "params.h"

namespace {

const int kRows = 1 << 20;

struct ResultArray {
  class_pipeline m;
  ResultArray() {
    memset(&m, 0, sizeof m);
    m.threads_per_grid = kRows;
    const size_t bytes = (size_t)kRows * RES_ROW_WORDS * sizeof(unsigned int);
    cudaMalloc((void **)&m.d_results[0], bytes);
    cudaHostAlloc((void **)&m.h_results, bytes, cudaHostAllocDefault);
    cudaMemset(m.d_results[0], 0, bytes);
  }
  ~ResultArray() {
    cudaFree(m.d_results[0]);
    cudaFreeHost(m.h_results);
  }
};

ResultArray &result_array() {
  static ResultArray a;
  return a;
}

void BM_FoundRows(benchmark::State &state) {
  ResultArray &a = result_array();
  const int factors = (int)state.range(0);
  unsigned int rows[RES_LIST_MAX];
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < factors; i++) {
      record_factor(a.m.d_results[0], (unsigned int)(kRows - 1 - 4099 * i), 1, 2, 3);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(read_found_rows(&a.m, rows));
  }
  state.SetLabel(factors <= RES_LIST_MAX ? "found list" : "list overflowed: whole array");
}
BENCHMARK(BM_FoundRows)
    ->Arg(0)
    ->Arg(2)
    ->Arg(RES_LIST_MAX)
    ->Arg(RES_LIST_MAX + 1)
    ->Unit(benchmark::kMicrosecond);

// What every class's end cost before: the whole array cleared and copied.
void BM_WholeArray(benchmark::State &state) {
  ResultArray &a = result_array();
  const size_t bytes = (size_t)kRows * RES_ROW_WORDS * sizeof(unsigned int);
  for (auto _ : state) {
    cudaMemset(a.m.d_results[0], 0, bytes);
    cudaMemcpy(a.m.h_results, a.m.d_results[0], bytes, cudaMemcpyDeviceToHost);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WholeArray)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
