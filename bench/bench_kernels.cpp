// Why: the kernels are where the CPU build spends its time; this reports
// candidates tested per second for each kernel of the kernel table that
// this processor runs (the others are named with what they lack), on one
// thread (the kernel's arithmetic called in a loop, as one worker runs it:
// one candidate per call for the GPU kernels, a whole group for the native
// ones) and through real launches on every worker of the runtime
// (TOVRIK_STANDIN_WORKERS=1 makes that one worker), for exponents 66362159
// and 3321928619 at bit levels inside each kernel's range. A plain
// reference, one candidate at a time, runs beside them at the bit levels
// below 2^64, so that every figure is also a ratio measured in the same run
// on the same (shared) machine.
//
// In the CUDA build the launches run on the GPU (device 0, named in their
// label) and are skipped with the runtime's reason on a machine without
// one; the one-thread figures are then the host side of the kernel units as
// nvcc's host pass compiles it, and run everywhere.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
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

// The k of the measured candidates, from the bottom of the bit level on and
// back to it before they leave the level: a run of millions of steps would
// otherwise climb many levels (for exponent 3321928619 from 2^58 past 2^64
// within a second). A level narrower than one step starts every step at its
// bottom.
struct k_walk {
  uint64_t lo, hi, k;
};

k_walk walk_of(unsigned int exp, int bit_min) {
  uint64_t lo = k_for_bit_level(exp, bit_min) + 1;
  return {lo, k_for_bit_level(exp, bit_min + 1), lo};
}

uint64_t walk_next(k_walk *w, uint64_t step) {
  if (w->k + step > w->hi) w->k = w->lo;
  uint64_t k = w->k;
  w->k += step;
  return k;
}

void BM_OneThread(benchmark::State &state) {
  Case c = case_of(state);
  int e = 0;
  int low = exp_low_bits_for(c.exp, c.bit_min, &e);
  k_walk walk = walk_of(c.exp, c.bit_min);
  if (c.kernel->group != nullptr) {
    // The group as a launch tests it: the lanes of factors, nothing stored.
    const int n = c.kernel->group_size;
    std::vector<uint64_t> ks(n);
    for (auto _ : state) {
      uint64_t k = walk_next(&walk, (uint64_t)n * CLASS_COUNT);
      for (int l = 0; l < n; l++) ks[l] = k + (uint64_t)l * CLASS_COUNT;
      benchmark::DoNotOptimize(c.kernel->hits(c.exp, ks.data()));
    }
    state.SetItemsProcessed(state.iterations() * n);
  } else {
    for (auto _ : state) {
      unsigned int r[3], q[3];
      c.kernel->kernel->residue(c.exp, walk_next(&walk, CLASS_COUNT), low, e, r, q);
      benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
  }
  state.SetLabel(c.kernel->name);
}

// The plain reference: 2^exp mod q for one q < 2^64 at a time, left to
// right over every bit of exp from 1 in Montgomery form (R mod q by one
// division), each step an unsigned __int128 square, its Montgomery
// reduction and a doubling when the bit is set; no interleaving.
uint64_t reference_reduce(unsigned __int128 t, uint64_t q, uint64_t qinv) {
  uint64_t m = (uint64_t)t * qinv;
  uint64_t hi = (uint64_t)(t >> 64), mq = (uint64_t)(((unsigned __int128)m * q) >> 64);
  return hi >= mq ? hi - mq : hi - mq + q;
}

uint64_t reference_square(uint64_t a, uint64_t q, uint64_t qinv) {
  return reference_reduce((unsigned __int128)a * a, q, qinv);
}

uint64_t reference_pow2_mod(unsigned int exp, uint64_t q) {
  uint64_t qinv = q;  // q^-1 mod 2^64: 3 bits, then 6 Newton steps
  for (int i = 0; i < 6; i++) qinv *= 2 - q * qinv;
  uint64_t a = (0 - q) % q;
  for (int b = 31 - __builtin_clz(exp); b >= 0; b--) {
    a = reference_square(a, q, qinv);
    if ((exp >> b) & 1) a = a >= q - a ? a - (q - a) : a + a;
  }
  return reference_reduce(a, q, qinv);
}

void BM_Reference(benchmark::State &state) {
  const unsigned int exp = (unsigned int)state.range(0);
  k_walk walk = walk_of(exp, (int)state.range(1));
  for (auto _ : state) {
    uint64_t k = walk_next(&walk, CLASS_COUNT);
    benchmark::DoNotOptimize(reference_pow2_mod(exp, 2 * k * exp + 1));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("reference");
}

// The reference four candidates at a time: the same steps for four q side by
// side, so that their independent chains of products overlap, as a plain
// loop written for speed would do without vectors or assembly.
void reference4_pow2_mod(unsigned int exp, const uint64_t *q, uint64_t *out) {
  uint64_t qinv[4], a[4];
  for (int l = 0; l < 4; l++) {
    qinv[l] = q[l];
    for (int i = 0; i < 6; i++) qinv[l] *= 2 - q[l] * qinv[l];
    a[l] = (0 - q[l]) % q[l];
  }
  for (int b = 31 - __builtin_clz(exp); b >= 0; b--) {
    for (int l = 0; l < 4; l++) a[l] = reference_square(a[l], q[l], qinv[l]);
    if ((exp >> b) & 1) {
      for (int l = 0; l < 4; l++) a[l] = a[l] >= q[l] - a[l] ? a[l] - (q[l] - a[l]) : a[l] + a[l];
    }
  }
  for (int l = 0; l < 4; l++) out[l] = reference_reduce(a[l], q[l], qinv[l]);
}

// On one thread, and on as many threads as the runtime has workers by
// default (one per usable core but one, at least two): the all-core figure
// that the native kernels' launches on all workers compare with.
void BM_ReferenceInterleaved(benchmark::State &state) {
  const unsigned int exp = (unsigned int)state.range(0);
  k_walk walk = walk_of(exp, (int)state.range(1));
  // Each thread its own stretch of the level.
  walk.k += (uint64_t)state.thread_index() * 1000003 * CLASS_COUNT;
  if (walk.k > walk.hi) walk.k = walk.lo;
  uint64_t q[4], r[4];
  for (auto _ : state) {
    uint64_t k = walk_next(&walk, 4 * CLASS_COUNT);
    for (int l = 0; l < 4; l++) q[l] = 2 * (k + (uint64_t)l * CLASS_COUNT) * exp + 1;
    reference4_pow2_mod(exp, q, r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 4);
  state.SetLabel("reference, 4 interleaved");
}

int default_workers() {
  cpu_set_t set;
  long cores =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 3 ? (int)cores - 1 : 2;
}

// The device the launches run on: its name, or why there is none ("no CUDA
// device: " and the runtime's message, which the CPU build's stand-in gives
// only when told to report no device). Asked once.
struct launch_device {
  bool present;
  std::string text;
};

const launch_device &device_for_launches() {
  static const launch_device device = [] {
    int count = 0;
    cudaError_t e = cudaGetDeviceCount(&count);
    if (e == cudaSuccess && count < 1) e = cudaErrorNoDevice;
    if (e == cudaSuccess) e = cudaSetDevice(0);
    cudaDeviceProp prop;
    if (e == cudaSuccess) e = cudaGetDeviceProperties(&prop, 0);
    if (e != cudaSuccess) {
      cudaGetLastError();
      return launch_device{false, std::string("no CUDA device: ") + cudaGetErrorString(e)};
    }
    return launch_device{true, prop.name};
  }();
  return device;
}

// Ends a launch benchmark with the runtime's error: a failed launch must not
// show as a fast one.
bool launch_failed(benchmark::State &state, const char *what, cudaError_t e) {
  if (e == cudaSuccess) return false;
  state.SkipWithError((std::string(what) + " failed: " + cudaGetErrorString(e)).c_str());
  return true;
}

#define BENCH_STREAMS 3

void BM_AllWorkers(benchmark::State &state) {
  Case c = case_of(state);
  const launch_device &device = device_for_launches();
  if (!device.present) {
    state.SkipWithError(device.text.c_str());
    return;
  }
  const int threads = 917504;
  static unsigned int *d_ktab = nullptr, *d_RES = nullptr;
  if (d_ktab == nullptr) {
    std::vector<unsigned int> t(threads);
    for (int i = 0; i < threads; i++) t[i] = (unsigned int)i;
    if (launch_failed(state, "cudaMalloc", cudaMalloc((void **)&d_ktab, threads * 4)) ||
        launch_failed(state, "cudaMalloc",
                      cudaMalloc((void **)&d_RES, threads * RES_ROW_WORDS * 4))) {
      d_ktab = nullptr;
      return;
    }
    cudaMemcpy(d_ktab, t.data(), threads * 4, cudaMemcpyHostToDevice);
    cudaMemset(d_RES, 0, threads * RES_ROW_WORDS * 4);
  }
  class_launch_args args;
  args.exp = c.exp;
  args.bit_min = c.bit_min;
  args.exp_low_bits = exp_low_bits_for(c.exp, c.bit_min, &args.start_exponent);
  args.threads_per_grid = threads;
  args.d_RES = d_RES;
  k_walk walk = walk_of(c.exp, c.bit_min);
  // Launches in flight on a few streams, as the class runner keeps them: a
  // device that waits for each launch before the next is idle while the
  // host hears of the end and issues again, which on the CPU build's workers
  // (asleep between launches, woken one by one) cost a fast kernel half its
  // rate.
  static cudaStream_t streams[BENCH_STREAMS];
  static bool made = false;
  if (!made) {
    for (cudaStream_t &s : streams) {
      if (launch_failed(state, "cudaStreamCreate", cudaStreamCreate(&s))) return;
    }
    made = true;
  }
  long issued = 0;
  for (auto _ : state) {
    cudaStream_t s = streams[issued++ % BENCH_STREAMS];
    if (launch_failed(state, "cudaStreamSynchronize", cudaStreamSynchronize(s))) break;
    int launched = c.kernel->kernel->launch(&args, s, d_ktab,
                                            walk_next(&walk, (uint64_t)threads * CLASS_COUNT));
    if (launch_failed(state, "the launch", (cudaError_t)launched)) break;
  }
  launch_failed(state, "cudaDeviceSynchronize", cudaDeviceSynchronize());
  state.SetItemsProcessed(state.iterations() * threads);
#ifdef TOVRIK_CPU_BUILD
  state.SetLabel(c.kernel->name);
  state.counters["workers"] = standin_worker_count();
#else
  state.SetLabel(std::string(c.kernel->name) + " on " + device.text);
#endif
}

// Whether this processor runs the kernel; one it does not is named once
// with the features it lacks, and not measured.
bool measured_here(const kernel_info &k) {
  if (kernel_runnable(&k)) return true;
  static bool said[KERNEL_COUNT_MAX];
  const int row = (int)(&k - kernel_table);
  if (!said[row]) {
    fprintf(stderr, "%s not measured: it needs %s, which this processor lacks\n", k.name,
            cpu_feature_names(k.needs & ~cpu_features()).text);
  }
  said[row] = true;
  return false;
}

// Per kernel that this processor runs, the bit level five below the top of
// its range, and 70 where the kernel serves it too; a native kernel also at
// each of the levels the native families are compared at that it serves,
// and at its own top level.
void cases(benchmark::internal::Benchmark *b) {
  const int native_levels[] = {60, 64, 72, 78, 90};
  for (long exp : {66362159L, 3321928619L}) {
    for (int i = 0; i < kernel_count; i++) {
      const kernel_info &k = kernel_table[i];
      if (!measured_here(k)) continue;
      int top = k.bit_max_highest - 5;
      std::vector<int> levels;
      if (kernel_serves(&k, 70, 71)) levels.push_back(70);
      if (k.group != nullptr) {
        for (int level : native_levels) {
          if (kernel_serves(&k, level, level + 1)) levels.push_back(level);
        }
        levels.push_back(k.bit_max_highest - 1);
      }
      levels.push_back(top);
      std::sort(levels.begin(), levels.end());
      levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
      for (int level : levels) b->Args({k.number, exp, level});
    }
  }
  b->ArgNames({"kernel", "exp", "bit_min"});
}

// The reference at every bit level below 64 that a kernel's case uses, and
// at 60 beside the native kernels.
void reference_cases(benchmark::internal::Benchmark *b) {
  for (long exp : {66362159L, 3321928619L}) {
    bool done[64] = {false};
    for (int i = 0; i < kernel_count; i++) {
      const kernel_info &k = kernel_table[i];
      if (!kernel_runnable(&k)) continue;
      const int tops[] = {k.bit_max_highest - 5, k.group != nullptr ? 60 : 64};
      for (int top : tops) {
        if (top < 64 && !done[top]) b->Args({exp, top});
        if (top < 64) done[top] = true;
      }
    }
  }
  b->ArgNames({"exp", "bit_min"});
}

BENCHMARK(BM_OneThread)->Apply(cases);
BENCHMARK(BM_Reference)->Apply(reference_cases);
BENCHMARK(BM_ReferenceInterleaved)->Apply(reference_cases)->Threads(1)->UseRealTime();
BENCHMARK(BM_ReferenceInterleaved)
    ->Apply(reference_cases)
    ->Threads(default_workers())
    ->UseRealTime();
BENCHMARK(BM_AllWorkers)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
