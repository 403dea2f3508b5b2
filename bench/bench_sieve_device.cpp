// Why: the device sieve moves the sieving from the host to the device, so
// that no list of candidates crosses the bus; it pays off only if a launch's
// blocks sieve at least as fast as the host sieve hands over survivors.
// This reports surviving candidates per second of one launch of 64 segments
// of a class near 2^60 (exponent 66362159) through the recording tester,
// in rounds of one candidate per thread (group 1, as the GPU kernels take
// them) and of 8 (group 8, as the native kernels do), on every worker of
// the runtime (TOVRIK_STANDIN_WORKERS sets their number), for SievePrimes
// 5000, 25000 (the default) and 82000; and beside it, in the same run, the
// host sieve on the calling thread alone (sieve_set_threads(1)) for the
// same class and primes, the figure of bench_sieve's BM_FillBatch with
// threads:1. Each device figure also carries its ratio to that host figure
// (per_host_core), from the last run of the host benchmark before it.
//
// The recording tester does one atomicAdd per survivor into a global array
// of a word per position: a locked add to a cache line that the next few
// survivors share, cheap beside any real test of a candidate, but it is
// inside every device figure here; the sieve alone is that much faster.
//
// In the CUDA build the launch runs on the GPU (named in the label) and is
// skipped with the runtime's reason on a machine without one.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gpu/gpu_runtime.h"
#include "gpu/sieve_device.h"
#include "host/run/k_range.h"
#include "host/sieve/sieve.h"
#include "params.h"

namespace {

const unsigned int kExp = 66362159;
const unsigned int kSegments = 64;
const int kBatch = 917504;

// Class 3387 of the 60-bit level, the class bench_sieve's BM_Class60 reads.
uint64_t class_start() {
  const uint64_t k_min = k_for_bit_level(kExp, 60);
  return k_min - k_min % CLASS_COUNT + 3387;
}

void ensure_setup() {
  static bool done = false;
  if (!done) {
    sieve_setup();
    sieve_set_threads(1);
    done = true;
  }
}

// The host figure of the last run of BM_HostSieve per SievePrimes, for the
// device benchmarks' ratio.
std::map<int, double> &host_rates() {
  static std::map<int, double> rates;
  return rates;
}

// Wall-clock seconds since an arbitrary start, for the ratio below: the
// library's own timer is not readable from inside a benchmark.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_HostSieve(benchmark::State &state) {
  ensure_setup();
  const int sieve_primes = (int)state.range(0);
  const int threads = sieve_set_threads(1);
  std::vector<uint32_t> out(kBatch);
  sieve_start_class(kExp, class_start(), sieve_primes);
  const double start = now_seconds();
  for (auto _ : state) {
    sieve_fill_batch(kBatch, out.data(), sieve_primes, UINT32_MAX);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = now_seconds() - start;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["threads"] = threads;
  if (seconds > 0) host_rates()[sieve_primes] = (double)state.iterations() * kBatch / seconds;
}

// The device's copies of one class's tables for one SievePrimes, and the
// recording (a word per position of a launch), made once and kept for the
// whole run.
struct device_tables {
  bool ready = false;
  std::string error;
  uint32_t *primes = nullptr, *k_init = nullptr, *tested = nullptr;
  uint64_t *reciprocals = nullptr;
  unsigned long long *candidates = nullptr;
  uint32_t count = 0, small = 0;
};

bool failed(device_tables *d, const char *what, cudaError_t e) {
  if (e == cudaSuccess) return false;
  d->error = std::string(what) + " failed: " + cudaGetErrorString(e);
  return true;
}

const device_tables &tables_for(int sieve_primes) {
  static std::map<int, device_tables> all;
  device_tables &d = all[sieve_primes];
  if (d.ready || !d.error.empty()) return d;
  int device_count = 0;
  cudaError_t e = cudaGetDeviceCount(&device_count);
  if (e == cudaSuccess && device_count < 1) e = cudaErrorNoDevice;
  if (e != cudaSuccess) {
    cudaGetLastError();
    d.error = std::string("no CUDA device: ") + cudaGetErrorString(e);
    return d;
  }
  std::vector<uint32_t> primes(sieve_primes), k_init(sieve_primes);
  std::vector<uint64_t> reciprocals(sieve_primes);
  const int n = sieve_device_primes(sieve_primes, primes.data(), reciprocals.data(), &d.small);
  if (!sieve_device_first_strikes(kExp, class_start(), sieve_primes, k_init.data())) {
    d.error = "the first strikes failed their self-check";
    return d;
  }
  d.count = (uint32_t)n;
  const size_t positions = (size_t)kSegments * DEVICE_SIEVE_BITS;
  if (failed(&d, "cudaMalloc", cudaMalloc((void **)&d.primes, n * sizeof(uint32_t))) ||
      failed(&d, "cudaMalloc", cudaMalloc((void **)&d.k_init, n * sizeof(uint32_t))) ||
      failed(&d, "cudaMalloc", cudaMalloc((void **)&d.reciprocals, n * sizeof(uint64_t))) ||
      failed(&d, "cudaMalloc", cudaMalloc((void **)&d.tested, positions * sizeof(uint32_t))) ||
      failed(&d, "cudaMalloc", cudaMalloc((void **)&d.candidates, sizeof(unsigned long long))) ||
      failed(&d, "cudaMemcpy",
             cudaMemcpy(d.primes, primes.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice)) ||
      failed(&d, "cudaMemcpy",
             cudaMemcpy(d.k_init, k_init.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice)) ||
      failed(&d, "cudaMemcpy",
             cudaMemcpy(d.reciprocals, reciprocals.data(), n * sizeof(uint64_t),
                        cudaMemcpyHostToDevice)) ||
      failed(&d, "cudaMemset", cudaMemset(d.tested, 0, positions * sizeof(uint32_t)))) {
    return d;
  }
  d.ready = true;
  return d;
}

// Ends a launch benchmark with the runtime's error: a failed launch must not
// show as a fast one.
bool launch_failed(benchmark::State &state, const char *what, cudaError_t e) {
  if (e == cudaSuccess) return false;
  state.SkipWithError((std::string(what) + " failed: " + cudaGetErrorString(e)).c_str());
  return true;
}

// One launch of `segments` segments a step (kSegments for the recording,
// whose array holds no more), with the recording tester or with the
// summing one.
void run_device_sieve(benchmark::State &state, bool summing, unsigned int segments) {
  ensure_setup();
  const int sieve_primes = (int)state.range(0);
  const int group = (int)state.range(1);
  const device_tables &d = tables_for(sieve_primes);
  if (!d.ready) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  if (launch_failed(state, "cudaMemset", cudaMemset(d.candidates, 0, sizeof(unsigned long long)))) {
    return;
  }
  device_sieve_launch a = {};
  a.exp = kExp;
  a.k_start = class_start();
  a.first_position = 0;
  a.last_position = UINT64_MAX;
  a.primes = d.primes;
  a.reciprocals = (const u64 *)d.reciprocals;
  a.k_init = d.k_init;
  a.prime_count = d.count;
  a.small_primes = d.small;
  a.rows = 1;
  a.candidates = (u64 *)d.candidates;
  a.tested = d.tested;
  const double start = now_seconds();
  for (auto _ : state) {
    const int e = summing ? device_sieve_sum(&a, 0, segments, group)
                          : device_sieve_record(&a, 0, segments, group);
    if (launch_failed(state, "the launch", (cudaError_t)e) ||
        launch_failed(state, "cudaDeviceSynchronize", cudaDeviceSynchronize())) {
      break;
    }
    // The next launch sieves the segments after these, as a class's
    // launches follow each other; the recording restarts at its first word.
    a.first_position += (uint64_t)segments * DEVICE_SIEVE_BITS;
  }
  const double seconds = now_seconds() - start;
  unsigned long long survivors = 0;
  if (state.error_occurred() || launch_failed(state, "cudaMemcpy",
                                              cudaMemcpy(&survivors, d.candidates, sizeof survivors,
                                                         cudaMemcpyDeviceToHost))) {
    return;
  }
  state.SetItemsProcessed((int64_t)survivors);
  state.counters["survivors_per_launch"] = (double)survivors / (double)state.iterations();
  state.counters["segments"] = segments;
  auto host = host_rates().find(sieve_primes);
  if (host != host_rates().end() && seconds > 0) {
    state.counters["per_host_core"] = (double)survivors / seconds / host->second;
  }
#ifndef TOVRIK_CUDA
  state.counters["workers"] = standin_worker_count();
#else
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, 0) == cudaSuccess) state.SetLabel(prop.name);
#endif
}

void BM_DeviceSieve(benchmark::State &state) { run_device_sieve(state, false, kSegments); }

// The same launches whose tester only adds up the positions it is given
// (an add per call into a word of the block's own): the sieve and
// its listing without the recording's store per survivor into a 32 MB
// array, which costs more than the sieve itself on the CPU build. Over
// more prime counts, for the choice of the default: each count's survivors
// per second here and the kernels' tests per second give the time of a
// sieved and tested stretch of a class. Launches of 64 segments, as above,
// and of DEVICE_SIEVE_LAUNCH_SEGMENTS, the class runner's launches in a
// long class: on 14 workers 64 blocks take 5 rounds of blocks where 4.6
// would do, and a launch's own cost weighs more in a short one.
void BM_DeviceSieveSum(benchmark::State &state) {
  run_device_sieve(state, true, (unsigned int)state.range(2));
}

BENCHMARK(BM_HostSieve)
    ->ArgName("sieve_primes")
    ->Arg(5000)
    ->Arg(25000)
    ->Arg(82000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeviceSieve)
    ->ArgsProduct({{5000, 25000, 82000}, {1, 8}})
    ->ArgNames({"sieve_primes", "group"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeviceSieveSum)
    ->ArgsProduct({{1000, 2500, 5000, 10000, 25000, 50000, 82000},
                   {1, 8},
                   {kSegments, DEVICE_SIEVE_LAUNCH_SEGMENTS}})
    ->ArgNames({"sieve_primes", "group", "segments"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
