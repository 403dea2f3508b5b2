// Why: the sieve is the one part of the host that runs for the whole of
// every range; it has to hand the kernels survivors faster than they test
// them, and in the CPU build it shares the cores with them. Reports
// surviving candidates written per second, for exponent 66362159 and
// batches of 917504: on the calling thread alone (threads:1) and with the
// sieve's helpers (threads:0 is one thread per usable core, so run under
// `taskset -c 0,1` for two), in wall-clock time; a whole class of the
// 60-bit level as the class runner reads it (start and one bounded batch);
// the first strikes of a class beside the modular division per prime they
// replaced; and the time of each step of a block on its own.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "host/driver/assignment_loop.h"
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
  int threads = sieve_set_threads((int)state.range(1));
  std::vector<uint32_t> out(kBatch);
  sieve_start_class(kExp, kStart, sieve_primes);
  for (auto _ : state) {
    sieve_fill_batch(kBatch, out.data(), sieve_primes, UINT32_MAX);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["threads"] = threads;
  sieve_set_threads(1);
}
BENCHMARK(BM_FillBatch)
    ->ArgsProduct({{250, 25000, 200000}, {1, 0}})
    ->ArgNames({"sieve_primes", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Class 3387 from 2^60 to 2^61: about ten blocks, 0.4 M survivors, read as
// the class runner does when the whole class fits one batch.
void BM_Class60(benchmark::State &state) {
  ensure_setup();
  int threads = sieve_set_threads((int)state.range(0));
  const uint64_t k_min = k_for_bit_level(kExp, 60), k_max = k_for_bit_level(kExp, 61);
  uint64_t k_start = k_min - k_min % CLASS_COUNT + 3387;
  uint64_t last = (k_max - k_start) / CLASS_COUNT;
  std::vector<uint32_t> out(kBatch);
  int64_t survivors = 0;
  for (auto _ : state) {
    sieve_start_class(kExp, k_start, 25000);
    survivors += sieve_fill_batch(kBatch, out.data(), 25000, (uint32_t)last);
    benchmark::DoNotOptimize(out.data());
    // The next start is another class's, not the same one again.
    k_start += CLASS_COUNT;
    last--;
  }
  state.SetItemsProcessed(survivors);
  state.counters["threads"] = threads;
  sieve_set_threads(1);
}
BENCHMARK(BM_Class60)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every sieve prime's first strike in a class, as sieve_start_class finds it.
void BM_StartOffsets(benchmark::State &state) {
  ensure_setup();
  int sieve_primes = (int)state.range(0);
  uint64_t k_start = kStart;
  for (auto _ : state) {
    sieve_class_offsets(kExp, k_start, sieve_primes, true);
    benchmark::ClobberMemory();
    k_start += CLASS_COUNT;
  }
}
BENCHMARK(BM_StartOffsets)->Arg(25000)->Arg(200000)->Unit(benchmark::kMicrosecond);

// The same by a modular division per prime and class, without the
// per-exponent inverses, as the reference.
void BM_StartOffsetsByDivision(benchmark::State &state) {
  ensure_setup();
  int sieve_primes = (int)state.range(0);
  uint64_t k_start = kStart;
  for (auto _ : state) {
    for (int i = FIRST_SIEVE_PRIME_INDEX; i < sieve_primes; i++) {
      uint64_t p = (uint64_t)sieve.prime_table[i];
      uint64_t exp_mod = kExp % p;
      uint64_t ii = (exp_mod * (k_start % p) * 2) % p;
      uint64_t jj = ((CLASS_COUNT % p) * exp_mod * 2) % p;
      int k = mod_divide((int)jj, (int)p, (int)(p - ii - 1));
      uint64_t check = (((k_start + (uint64_t)k * CLASS_COUNT) % p) * kExp * 2) % p;
      sieve.k_init[i] = check == p - 1 ? k : -1;
    }
    benchmark::ClobberMemory();
    k_start += CLASS_COUNT;
  }
}
BENCHMARK(BM_StartOffsetsByDivision)->Arg(25000)->Arg(200000)->Unit(benchmark::kMicrosecond);

// The steps of one block: template copy, short strides, long strides, and
// the decode of its survivors as the parallel sieve does it.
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
    sieve_short_strides(sieve.sieve_bits, sieve.k_init);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockShortStrides)->Unit(benchmark::kMicrosecond);

void BM_BlockLongStrides(benchmark::State &state) {
  ensure_setup();
  int sieve_primes = (int)state.range(0);
  sieve_start_class(kExp, kStart, sieve_primes);
  for (auto _ : state) {
    sieve_long_strides(sieve.sieve_bits, sieve.k_init, sieve_primes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockLongStrides)->Arg(25000)->Arg(200000)->Unit(benchmark::kMicrosecond);

void BM_BlockDecode(benchmark::State &state) {
  ensure_setup();
  sieve_start_class(kExp, kStart, 25000);
  memcpy(sieve.sieve_bits, sieve.sieve_pattern, SIEVE_BYTES);
  sieve_short_strides(sieve.sieve_bits, sieve.k_init);
  sieve_long_strides(sieve.sieve_bits, sieve.k_init, 25000);
  std::vector<uint32_t> positions(SIEVE_DECODE_ROOM);
  int64_t survivors = 0;
  for (auto _ : state) {
    survivors += sieve_decode_block(sieve.sieve_bits, positions.data());
    benchmark::DoNotOptimize(positions.data());
  }
  state.SetItemsProcessed(survivors);
}
BENCHMARK(BM_BlockDecode)->Unit(benchmark::kMicrosecond);

void BM_PrimeTable(benchmark::State &state) {
  for (auto _ : state) sieve_setup();
}
BENCHMARK(BM_PrimeTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
