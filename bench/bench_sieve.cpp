// Why: the sieve is the one part of the host that runs for the whole of
// every range; it has to hand the GPU survivors faster than the GPU tests
// them. Reports surviving candidates written per second on one core (the
// sieve runs on the one host thread), for exponent 66362159 and batches of
// 917504, and the time of each step of a block on its own.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"

namespace {

const unsigned int kExp = 66362159;
const uint64_t kStart = 138985412407ULL - 138985412407ULL % CLASS_COUNT + 3387;
const int kBatch = 917504;

void ensure_setup() {
  static bool done = false;
  if (!done) {
    sieve_setup();
    done = true;
  }
}

void BM_FillBatch(benchmark::State &state) {
  ensure_setup();
  int sieve_primes = (int)state.range(0);
  std::vector<uint32_t> out(kBatch);
  sieve_start_class(kExp, kStart, sieve_primes);
  for (auto _ : state) {
    sieve_fill_batch(kBatch, out.data(), sieve_primes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FillBatch)->Arg(250)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The steps of one block: template copy, short strides, long strides.
void BM_BlockPatternCopy(benchmark::State &state) {
  ensure_setup();
  sieve_start_class(kExp, kStart, 25000);
  for (auto _ : state) {
    memcpy(sieve.sieve_bits, sieve.sieve_pattern, SIEVE_BYTES);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockPatternCopy)->Unit(benchmark::kMicrosecond);

void BM_BlockShortStrides(benchmark::State &state) {
  ensure_setup();
  sieve_start_class(kExp, kStart, 25000);
  for (auto _ : state) {
    sieve_short_strides(sieve.sieve_bits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockShortStrides)->Unit(benchmark::kMicrosecond);

void BM_BlockLongStrides(benchmark::State &state) {
  ensure_setup();
  int sieve_primes = (int)state.range(0);
  sieve_start_class(kExp, kStart, sieve_primes);
  for (auto _ : state) {
    sieve_long_strides(sieve.sieve_bits, sieve_primes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockLongStrides)->Arg(25000)->Arg(200000)->Unit(benchmark::kMicrosecond);

void BM_PrimeTable(benchmark::State &state) {
  for (auto _ : state) sieve_setup();
}
BENCHMARK(BM_PrimeTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
