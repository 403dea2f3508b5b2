// The device sieve: a class's candidates sieved and tested by the device
// itself, so that no list of candidates crosses the bus.
//
// Position j of a class stands for k = k_start + j * CLASS_COUNT. A launch
// covers consecutive segments of DEVICE_SIEVE_BITS positions, one per
// block. A block marks every position of its segment up to the class's last
// one as alive in a bit array in shared memory, strikes the positions that a
// sieving prime divides (prime p strikes j = k_init mod p, the class's
// first strike that the host computes), decodes the survivors into a list in
// shared memory a chunk at a time with block-wide prefix sums, and its
// threads test the list's candidates in rounds of one candidate (GPU
// kernels) or one group (native kernels) per thread. A factor is recorded in
// row (j - first_position) mod rows of the result array, so that the rows
// ascend with k within a launch as they do with the host's batches.
//
// The same strikes as the host sieve's for the same primes and first
// strikes: the survivors are the same set.
#ifndef TOVRIK_SIEVE_DEVICE_H
#define TOVRIK_SIEVE_DEVICE_H

#include "gpu/block_scan.h"
#include "gpu/carry.h"
#include "gpu/sieve_device_launch.h"
#include "gpu/sieve_strikes.h"
#include "params.h"
#ifndef __CUDACC__
#include "gpu/sieve_segment_cpu.h"
#endif

#define DEVICE_SIEVE_WORDS (DEVICE_SIEVE_BITS / 32)
static_assert(DEVICE_SIEVE_BITS % (32 * DEVICE_SIEVE_CHUNK_WORDS) == 0 &&
                  DEVICE_SIEVE_BITS % (32 * DEVICE_SIEVE_GPU_CHUNK_WORDS) == 0,
              "a segment must be whole chunks");
static_assert(DEVICE_SIEVE_GPU_CHUNK_WORDS <= DEVICE_SIEVE_CHUNK_WORDS,
              "the build's chunk is the longest it decodes");
// The list holds a chunk's survivors after what the last round left, which
// is fewer than one round (at most THREADS_PER_BLOCK candidates); sized for
// the build's chunk, the longest any of its kernels decodes.
#define DEVICE_SIEVE_LIST (THREADS_PER_BLOCK + 32 * DEVICE_SIEVE_CHUNK_WORDS)

// The first position at or after segment_start that p strikes, counted from
// segment_start.
TF_HD u32 sieve_first_strike(u32 p, u64 reciprocal, u32 k_init, u64 segment_start) {
  u32 s = sieve_mod_by_reciprocal(segment_start, p, reciprocal);
  return k_init >= s ? k_init - s : k_init + p - s;
}

// A strike clears a position's bit. On the GPU the block's threads strike
// at once, so the clearing is atomic; the CPU build's runtime switches a
// block's threads only inside barriers and warp operations and gives no
// other block this block's shared memory, so there a plain AND is the same.
TF_HD void sieve_strike(u32 *bits, u32 x) {
#ifdef __CUDA_ARCH__
  atomicAnd(&bits[x >> 5], ~(1u << (x & 31)));
#else
  bits[x >> 5] &= ~(1u << (x & 31));
#endif
}

TF_HD int sieve_lowest_bit(u32 x) {
#ifdef __CUDA_ARCH__
  return __ffs((int)x) - 1;
#else
  return __builtin_ctz(x);
#endif
}

// The alive bits of word w of a segment whose last position, counted from
// the segment's start, is `last` (any value when the segment ends before).
TF_HD u32 sieve_alive_word(u32 w, u64 last) {
  const u64 first = (u64)w * 32;
  if (last >= first + 31) return 0xFFFFFFFFu;
  if (last < first) return 0;
  return 0xFFFFFFFFu >> (31 - (u32)(last - first));
}

// The small primes' first strikes in the segment, computed once each by
// one thread rather than by every thread that strikes a share: there are
// at most as many as primes below DEVICE_SIEVE_SHARED_PRIME_LIMIT.
#define DEVICE_SIEVE_SMALL_MAX (DEVICE_SIEVE_SHARED_PRIME_LIMIT / 4)

struct device_sieve_shared {
  u32 bits[DEVICE_SIEVE_WORDS + 1];  // and a spare word (gpu/sieve_strikes.h)
#ifndef __CUDACC__
  u32 list[DEVICE_SIEVE_LIST + SIEVE_LIST_SLACK];
#else
  u32 list[DEVICE_SIEVE_LIST];
#endif
  u32 small_first[DEVICE_SIEVE_SMALL_MAX];
  // A chunk's survivors, listed by one thread, in turns of two: that
  // thread may list the next chunk before the others have read this one's.
  u32 chunk_total[2];
};

#ifdef __CUDACC__
// Four blocks a multiprocessor: each block's shared memory (these arrays,
// the prefix sums' words and the 1 kiB the driver reserves per block)
// within a quarter of the 100 kiB of sm_89 and sm_120.
static_assert(sizeof(device_sieve_shared) + BLOCK_SCAN_MAX_WARPS * 4 + 1024 <= 100 * 1024 / 4,
              "four blocks of the sieve share a multiprocessor");
#endif

// The block's shared arrays, one instance for every kernel of the sieve.
__device__ __forceinline__ device_sieve_shared *device_sieve_memory(void) {
  __shared__ device_sieve_shared memory;
  return &memory;
}

#ifndef __CUDACC__
// The CPU build runs a block's threads one after the other on one worker,
// so one of them sieves the whole segment the way a CPU sieves fastest
// (the steps in gpu/sieve_segment_cpu.h): the smallest primes (13 to 79)
// from patterns, the other small ones as tiles or runs, the medium ones two
// strikes a loop step, those from an eighth of a segment on from lists of
// the strikes that land; the first strikes of a batch of primes at once,
// before they strike.
#define DEVICE_SIEVE_FIRST_BATCH 512
#define DEVICE_SIEVE_FEW_STRIKES 8
#define DEVICE_SIEVE_STRIKE_BATCH 128

// The index of the first of primes[from, to) (ascending) that is at least
// bound, or to.
__device__ __forceinline__ u32 sieve_first_prime_at_least(const u32 *primes, u32 from, u32 to,
                                                          u32 bound) {
  while (from < to) {
    const u32 mid = from + (to - from) / 2;
    if (primes[mid] < bound) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

// `list` (the block's list of survivors, free while it sieves) holds the
// strikes of the primes that strike a few times.
__device__ __forceinline__ void sieve_segment_on_one_thread(const device_sieve_launch &a,
                                                            u64 segment_start, u32 *bits,
                                                            u32 *list) {
  const bool beyond = segment_start > a.last_position;
  const u64 last = beyond ? 0 : a.last_position - segment_start;
  if (beyond) {
    for (u32 w = 0; w < DEVICE_SIEVE_WORDS; w++) bits[w] = 0;
    return;
  }
  const bool avx512 = sieve_cpu_avx512();
  u32 first[DEVICE_SIEVE_FIRST_BATCH + SIEVE_LIST_SLACK];
  // The patterns stand for the table's first primes when it has them all
  // (every prime count has: SievePrimes is at least 250).
  const sieve_patterns &patterns = sieve_patterns_table();
  bool patterned = a.small_primes >= SIEVE_PATTERN_PRIMES;
  for (u32 g = 0, i = 0; patterned && g < SIEVE_PATTERN_GROUPS; g++) {
    for (u32 j = 0; j < patterns.group[g].count; j++, i++) {
      patterned = patterned && a.primes[i] == patterns.group[g].primes[j];
    }
  }
  u32 from = 0;
  if (patterned) {
    sieve_first_strikes(a.primes, a.reciprocals, a.k_init, SIEVE_PATTERN_PRIMES, segment_start,
                        first, avx512);
    u32 starts[SIEVE_PATTERN_GROUPS];
    for (u32 g = 0, i = 0; g < SIEVE_PATTERN_GROUPS; i += patterns.group[g].count, g++) {
      starts[g] = sieve_pattern_start(patterns.group[g], first + i);
    }
    sieve_fill_from_patterns(bits, last, starts, avx512);
    from = SIEVE_PATTERN_PRIMES;
  } else {
    for (u32 w = 0; w < DEVICE_SIEVE_WORDS; w++) bits[w] = sieve_alive_word(w, last);
  }
  // The small primes strike as tiles or runs, the others up to an eighth of
  // a segment one strike at a time, those above it from lists of their
  // strikes.
  // (Without AVX-512F a list of 8 possible strikes per prime costs more
  // than the loop: there only the primes above a segment are listed.)
  const u32 runs = a.small_primes;
  const u32 large = sieve_first_prime_at_least(a.primes, runs, a.prime_count, DEVICE_SIEVE_BITS);
  const u32 few = avx512 ? sieve_first_prime_at_least(a.primes, runs, large,
                                                      DEVICE_SIEVE_BITS / DEVICE_SIEVE_FEW_STRIKES)
                         : large;
  static_assert(DEVICE_SIEVE_SHARED_PRIME_LIMIT / 4 <= DEVICE_SIEVE_FIRST_BATCH,
                "the small primes take one batch");
  sieve_first_strikes(a.primes + from, a.reciprocals + from, a.k_init + from, runs - from,
                      segment_start, first, avx512);
  sieve_strike_small(bits, a.primes + from, first, runs - from, avx512);
  u32 n = few > runs ? DEVICE_SIEVE_BITS / a.primes[runs] : 0;
  for (u32 i0 = runs; i0 < few; i0 += DEVICE_SIEVE_FIRST_BATCH) {
    const u32 count = few - i0 < DEVICE_SIEVE_FIRST_BATCH ? few - i0 : DEVICE_SIEVE_FIRST_BATCH;
    const u32 *primes = a.primes + i0;
    sieve_first_strikes(primes, a.reciprocals + i0, a.k_init + i0, count, segment_start, first,
                        avx512);
    for (u32 i = 0; i < count; i++) {
      sieve_strike_pairs(bits, DEVICE_SIEVE_BITS, primes[i], first[i], n);
    }
  }
  // The primes of [few, large) strike up to DEVICE_SIEVE_FEW_STRIKES
  // times, the ones after once at most. A batch's list of strikes stays
  // small, so that it and the segment's words share the first-level cache.
  static_assert(DEVICE_SIEVE_STRIKE_BATCH * DEVICE_SIEVE_FEW_STRIKES <= DEVICE_SIEVE_LIST,
                "a batch's strikes fit the list");
  for (u32 i0 = few; i0 < a.prime_count;) {
    const u32 end = i0 < large ? large : a.prime_count;
    const u32 count = end - i0 < DEVICE_SIEVE_STRIKE_BATCH ? end - i0 : DEVICE_SIEVE_STRIKE_BATCH;
    const u32 strikes =
        sieve_listed_strikes(a.primes + i0, a.reciprocals + i0, a.k_init + i0, count, segment_start,
                             i0 < large ? DEVICE_SIEVE_FEW_STRIKES : 1, list, avx512);
    for (u32 i = 0; i < strikes; i++) sieve_clear_bit(bits, list[i]);
    i0 += count;
  }
}
#endif

// On the GPU every thread of the block strikes a share: the small primes'
// strikes spread over all threads, the other primes one per thread.
__device__ __forceinline__ void sieve_segment_on_all_threads(const device_sieve_launch &a,
                                                             u64 segment_start, u32 *bits,
                                                             u32 *small_first) {
  const u32 t = threadIdx.x, threads = blockDim.x;
  // A segment wholly after the class's last position holds nothing alive.
  const bool beyond = segment_start > a.last_position;
  const u64 last = beyond ? 0 : a.last_position - segment_start;
  for (u32 w = t; w < DEVICE_SIEVE_WORDS; w += threads) {
    bits[w] = beyond ? 0 : sieve_alive_word(w, last);
  }
  for (u32 i = t; i < a.small_primes; i += threads) {
    small_first[i] = sieve_first_strike(a.primes[i], a.reciprocals[i], a.k_init[i], segment_start);
  }
  __syncthreads();
  for (u32 i = 0; i < a.small_primes; i++) {
    const u32 p = a.primes[i];
    u32 x = small_first[i] + t * p;
    const u32 stride = threads * p;
    for (; x < DEVICE_SIEVE_BITS; x += stride) sieve_strike(bits, x);
  }
  for (u32 i = a.small_primes + t; i < a.prime_count; i += threads) {
    const u32 p = a.primes[i];
    u32 x = sieve_first_strike(p, a.reciprocals[i], a.k_init[i], segment_start);
    for (; x < DEVICE_SIEVE_BITS; x += p) sieve_strike(bits, x);
  }
}

// Who sieves a segment: every thread a share, as a GPU does best, or one
// thread the whole, as the CPU build does best. Each build's kernels take
// their own; the tests run both shapes in the CPU build.
#define DEVICE_SIEVE_ALL_THREADS 0
#define DEVICE_SIEVE_ONE_THREAD 1
#ifdef __CUDACC__
#define DEVICE_SIEVE_NATIVE_SHAPE DEVICE_SIEVE_ALL_THREADS
#else
#define DEVICE_SIEVE_NATIVE_SHAPE DEVICE_SIEVE_ONE_THREAD
#endif

// Every thread of the block: the segment's bit array, sieved.
template <int SHAPE>
__device__ __forceinline__ void sieve_segment(const device_sieve_launch &a, u64 segment_start,
                                              device_sieve_shared *shared) {
  u32 *bits = shared->bits;
#ifndef __CUDACC__
  if (SHAPE == DEVICE_SIEVE_ONE_THREAD) {
    if (threadIdx.x == 0) sieve_segment_on_one_thread(a, segment_start, bits, shared->list);
  } else
#endif
  {
    sieve_segment_on_all_threads(a, segment_start, bits, shared->small_first);
  }
  __syncthreads();
}

// The body of every device-sieve kernel: block b sieves the segment at
// first_position + b * DEVICE_SIEVE_BITS and tests its survivors with
// TESTER, which offers GROUP (candidates per thread and round) and
// test(a, positions, count, segment_start, batch_offset): this thread's
// `count` (at most GROUP) positions of the list, counted from the segment's
// start, whose start lies batch_offset positions after first_position.
// The survivors are decoded CHUNK_WORDS words at a time: the build's chunk,
// or in the CPU build's tests also the GPU's.
template <class TESTER, int SHAPE = DEVICE_SIEVE_NATIVE_SHAPE,
          u32 CHUNK_WORDS = DEVICE_SIEVE_CHUNK_WORDS>
__device__ __forceinline__ void sieve_and_test(const device_sieve_launch &a) {
  static_assert(CHUNK_WORDS <= DEVICE_SIEVE_CHUNK_WORDS && DEVICE_SIEVE_WORDS % CHUNK_WORDS == 0,
                "the list holds a chunk, and a segment is whole chunks");
  device_sieve_shared *shared = device_sieve_memory();
  u32 *bits = shared->bits, *list = shared->list;
  const u32 t = threadIdx.x, threads = blockDim.x;
  const u64 batch_offset = (u64)blockIdx.x * DEVICE_SIEVE_BITS;
  const u64 segment_start = a.first_position + batch_offset;
  sieve_segment<SHAPE>(a, segment_start, shared);

  const u32 round = threads * TESTER::GROUP;
  const u32 per_thread = (CHUNK_WORDS + threads - 1) / threads;
  u32 listed = 0;  // the same in every thread: a sum of block-wide totals
  u64 survivors = 0;
  for (u32 chunk = 0; chunk < DEVICE_SIEVE_WORDS; chunk += CHUNK_WORDS) {
    const u32 chunk_end = chunk + CHUNK_WORDS;
    u32 w0 = chunk + t * per_thread;
    u32 w1 = w0 + per_thread;
    if (w0 > chunk_end) w0 = chunk_end;
    if (w1 > chunk_end) w1 = chunk_end;
    u32 total;
#ifndef __CUDACC__
    if (SHAPE == DEVICE_SIEVE_ONE_THREAD) {
      // The thread that sieved the segment lists its survivors too: the
      // others would only wait for it.
      if (t == 0) {
        shared->chunk_total[chunk / CHUNK_WORDS % 2] =
            sieve_list_words(bits, chunk, chunk_end, list + listed, sieve_cpu_avx512());
      }
      __syncthreads();
      total = shared->chunk_total[chunk / CHUNK_WORDS % 2];
    } else
#endif
    {
      u32 count = 0;
      for (u32 w = w0; w < w1; w++) count += (u32)__popc(bits[w]);
      u32 at = listed + block_exclusive_sum(count, &total);
      for (u32 w = w0; w < w1; w++) {
        for (u32 x = bits[w]; x != 0; x &= x - 1) list[at++] = w * 32 + (u32)sieve_lowest_bit(x);
      }
      __syncthreads();
    }
    listed += total;
    survivors += total;
    const bool last_chunk = chunk_end == DEVICE_SIEVE_WORDS;
    u32 base = 0;
    while (listed - base >= round || (last_chunk && listed > base)) {
      const u32 from = base + t * TESTER::GROUP;
      u32 n = from < listed ? listed - from : 0;
      if (n > TESTER::GROUP) n = TESTER::GROUP;
      TESTER::test(a, list + from, n, segment_start, batch_offset);
      base += listed - base < round ? listed - base : round;
    }
    if (base > 0) {
      // What the rounds left moves to the list's start, after every thread
      // has read its candidates; it never overlaps what it leaves.
      __syncthreads();
      const u32 left = listed - base;
      for (u32 j = t; j < left; j += threads) list[j] = list[base + j];
      listed = left;
      __syncthreads();
    }
  }
  if (t == 0 && survivors > 0) atomicAdd((unsigned long long *)a.candidates, survivors);
}

// The row of a factor at a position of the launch (batch_offset + position
// in the segment).
TF_HD u32 sieve_factor_row(const device_sieve_launch &a, u64 batch_position) {
  return (u32)(batch_position % a.rows);
}

// A launch of a device-sieve kernel: one block per segment, of `threads`
// threads.
static inline int launch_device_sieve(void (*kernel)(device_sieve_launch),
                                      const device_sieve_launch *a, cudaStream_t stream,
                                      unsigned int segments, unsigned int threads) {
  device_sieve_launch copy = *a;
  void *args[] = {&copy};
  return (int)cudaLaunchKernel(kernel, dim3(segments), dim3(threads), args, 0, stream);
}

#endif
