// Why: the kernels are where the CPU build spends its time; this reports
// candidates tested per second for each kernel of the kernel table, on one
// thread (the kernel's arithmetic called in a loop, as one worker runs it)
// and through real launches on every worker of the runtime, for exponents
// 66362159 and 3321928619 at bit levels inside each kernel's range.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_table.h"
#include "host/run/k_range.h"
#include "params.h"

namespace {

struct Case {
  const kernel_info *kernel;
  unsigned int exp;
  int bit_min;
};

Case case_of(const benchmark::State &state) {
  return {kernel_by_number((int)state.range(0)), (unsigned int)state.range(1), (int)state.range(2)};
}

void BM_OneThread(benchmark::State &state) {
  Case c = case_of(state);
  int e = 0;
  int low = exp_low_bits_for(c.exp, c.bit_min, &e);
  uint64_t k = k_for_bit_level(c.exp, c.bit_min) + 1;
  for (auto _ : state) {
    unsigned int r[3], q[3];
    c.kernel->kernel->residue(c.exp, k, low, e, r, q);
    benchmark::DoNotOptimize(r);
    k += CLASS_COUNT;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(c.kernel->name);
}

void BM_AllWorkers(benchmark::State &state) {
  Case c = case_of(state);
  const int threads = 262144;
  static unsigned int *d_ktab = nullptr, *d_RES = nullptr;
  if (d_ktab == nullptr) {
    std::vector<unsigned int> t(threads);
    for (int i = 0; i < threads; i++) t[i] = (unsigned int)i;
    cudaMalloc((void **)&d_ktab, threads * 4);
    cudaMalloc((void **)&d_RES, threads * RES_ROW_WORDS * 4);
    cudaMemcpy(d_ktab, t.data(), threads * 4, cudaMemcpyHostToDevice);
    cudaMemset(d_RES, 0, threads * RES_ROW_WORDS * 4);
  }
  class_launch_args args;
  args.exp = c.exp;
  args.bit_min = c.bit_min;
  args.exp_low_bits = exp_low_bits_for(c.exp, c.bit_min, &args.start_exponent);
  args.threads_per_grid = threads;
  args.d_RES = d_RES;
  uint64_t k = k_for_bit_level(c.exp, c.bit_min) + 1;
  for (auto _ : state) {
    c.kernel->kernel->launch(&args, nullptr, d_ktab, k);
    cudaDeviceSynchronize();
    k += (uint64_t)threads * CLASS_COUNT;
  }
  state.SetItemsProcessed(state.iterations() * threads);
  state.SetLabel(c.kernel->name);
#ifndef TOVRIK_CUDA
  state.counters["workers"] = standin_worker_count();
#endif
}

// Per kernel, the bit level five below the top of its range, and 70 where
// the kernel serves it too.
void cases(benchmark::internal::Benchmark *b) {
  for (long exp : {66362159L, 3321928619L}) {
    for (int i = 0; i < kernel_count; i++) {
      const kernel_info &k = kernel_table[i];
      int top = k.bit_max_highest - 5;
      if (top != 70 && kernel_serves(&k, 70, 71)) b->Args({k.number, exp, 70});
      b->Args({k.number, exp, top});
    }
  }
  b->ArgNames({"kernel", "exp", "bit_min"});
}

BENCHMARK(BM_OneThread)->Apply(cases);
BENCHMARK(BM_AllWorkers)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
