// Why: the kernels are where the CPU build spends its time; this reports
// candidates tested per second for each kernel, on one thread (the kernel
// body called in a loop, as one worker runs it) and through real launches
// on all the stand-in's workers, for exponents 66362159 and 3321928619 at
// bit levels inside each kernel's range.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/arith72.h"
#include "gpu/arith96.h"
#include "gpu/montgomery96.h"
#include "gpu/kernel_args.h"
#include "gpu/kernel_launch.h"
#include "host/assignment_loop.h"
#include "params.h"

namespace {

struct Case {
  int kernel;
  unsigned int exp;
  int bit_min;
};

void residue(int kernel, u32 exp, u64 k, int low, int e, u32 r[3], u32 q[3]) {
  switch (kernel) {
    case 1: pow2_mod72(exp, k, low, e, r, q); break;
    case 2:
    case 3: pow2_mod96_montgomery(exp, k, low, e, r, q); break;
    case 4: pow2_mod96<REDUCE_BARRETT, 1>(exp, k, low, e, r, q); break;
    default: pow2_mod96<REDUCE_BARRETT, 0>(exp, k, low, e, r, q); break;
  }
}

void BM_OneThread(benchmark::State &state) {
  Case c = {(int)state.range(0), (unsigned int)state.range(1), (int)state.range(2)};
  int e = 0;
  int low = exp_low_bits_for(c.exp, c.bit_min, &e);
  u64 k = k_for_bit_level(c.exp, c.bit_min) + 1;
  for (auto _ : state) {
    u32 r[3], q[3];
    residue(c.kernel, c.exp, k, low, e, r, q);
    benchmark::DoNotOptimize(r);
    k += CLASS_COUNT;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AllWorkers(benchmark::State &state) {
  Case c = {(int)state.range(0), (unsigned int)state.range(1), (int)state.range(2)};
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
  int e = 0;
  int low = exp_low_bits_for(c.exp, c.bit_min, &e);
  u64 k = k_for_bit_level(c.exp, c.bit_min) + 1;
  for (auto _ : state) {
    switch (c.kernel) {
      case 1:
        launch_zebul_71(nullptr, threads, c.exp, k_batch_72(k), d_ktab, low, start_power_144(e), d_RES);
        break;
      case 2:
        launch_zebul_75(nullptr, threads, c.exp, k_batch_96(k), d_ktab, low, start_power_192(e), d_RES);
        break;
      case 3:
        launch_zebul_95(nullptr, threads, c.exp, k_batch_96(k), d_ktab, low, start_power_192(e), d_RES);
        break;
      case 4:
        launch_zebul_barrett79(nullptr, threads, c.exp, k_batch_96(k), d_ktab, low,
                               start_power_192(e), d_RES);
        break;
      default:
        launch_zebul_barrett92(nullptr, threads, c.exp, k_batch_96(k), d_ktab, low,
                               start_power_192(e), d_RES, c.bit_min - 63);
        break;
    }
    cudaDeviceSynchronize();
    k += (u64)threads * CLASS_COUNT;
  }
  state.SetItemsProcessed(state.iterations() * threads);
  state.counters["workers"] = standin_worker_count();
}

void cases(benchmark::internal::Benchmark *b) {
  for (long exp : {66362159L, 3321928619L}) {
    b->Args({1, exp, 66});
    b->Args({2, exp, 70});
    b->Args({3, exp, 70});
    b->Args({3, exp, 90});
    b->Args({4, exp, 70});
    b->Args({5, exp, 80});
  }
  b->ArgNames({"kernel", "exp", "bit_min"});
}

BENCHMARK(BM_OneThread)->Apply(cases);
BENCHMARK(BM_AllWorkers)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
