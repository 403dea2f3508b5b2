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

#include "gpu/device_lang.h"
#include "gpu/sieve_strikes.h"
#include "params.h"
#if TOVRIK_DEVICE_PASS
#include "gpu/block_scan.h"
#endif
#ifndef TOVRIK_OPENCL_C
#include "gpu/sieve_device_launch.h"
#endif
// The CPU build's kernels sieve a segment on one thread; the GPUs', CUDA's
// and OpenCL's, on all of them.
#if !defined(__CUDACC__) && !defined(TOVRIK_OPENCL_C) && !defined(TOVRIK_OPENCL)
#define DEVICE_SIEVE_HAS_ONE_THREAD 1
#include "gpu/sieve_segment_cpu.h"
#else
#define DEVICE_SIEVE_HAS_ONE_THREAD 0
#endif

#define DEVICE_SIEVE_WORDS (DEVICE_SIEVE_BITS / 32)
STATIC_ASSERT(DEVICE_SIEVE_BITS % (32 * DEVICE_SIEVE_CHUNK_WORDS) == 0 &&
                  DEVICE_SIEVE_BITS % (32 * DEVICE_SIEVE_GPU_CHUNK_WORDS) == 0,
              "a segment must be whole chunks");
STATIC_ASSERT(DEVICE_SIEVE_GPU_CHUNK_WORDS <= DEVICE_SIEVE_CHUNK_WORDS,
              "the build's chunk is the longest it decodes");
// The list holds a chunk's survivors after what the last round left, which
// is fewer than one round (at most THREADS_PER_BLOCK candidates); sized for
// the build's chunk, the longest any of its kernels decodes.
#define DEVICE_SIEVE_LIST (THREADS_PER_BLOCK + 32 * DEVICE_SIEVE_CHUNK_WORDS)

// The scalars of a launch, passed by value as the kernels' first parameter:
// only fixed-width fields, 64-bit ones first, so that C++ and OpenCL C lay
// it out alike (OpenCL 1.2 takes no pointer inside a kernel's struct; the
// arrays are parameters of their own, DEVICE_SIEVE_PARAMETERS).
typedef struct device_sieve_params {
  u64 k_start;         // the class's position 0
  u64 first_position;  // the first block's, a multiple of DEVICE_SIEVE_BITS
  u64 last_position;   // the class's last position: none after it is tested
  u32 exp;
  u32 exp_low_bits;  // an int of the host's, by its bits
  u32 start_exponent;
  u32 prime_count;
  u32 small_primes;  // those below DEVICE_SIEVE_SHARED_PRIME_LIMIT
  u32 rows;          // rows of the result array
} device_sieve_params;
STATIC_ASSERT(sizeof(device_sieve_params) == 48, "the same layout in every language");

// Every device-sieve kernel's parameters: the scalars, the sieving primes
// (ascending), their reciprocals floor(2^64 / p), the class's first
// strikes, the result array, the launch's 64-bit count of survivors (every
// block adds its own) and, for the tests only, a count per tested position
// (index j - first_position; the factoring kernels leave it unread).
#define DEVICE_SIEVE_PARAMETERS                                                           \
  device_sieve_params s, const DEV_GLOBAL u32 *primes, const DEV_GLOBAL u64 *reciprocals, \
      const DEV_GLOBAL u32 *k_init, DEV_GLOBAL u32 *d_RES, DEV_GLOBAL u64 *candidates,    \
      DEV_GLOBAL u32 *tested

// The same, regrouped inside the kernel (a private struct may hold global
// pointers) for the sieve's functions and the testers.
typedef struct device_sieve_args {
  device_sieve_params s;
  const DEV_GLOBAL u32 *primes;
  const DEV_GLOBAL u64 *reciprocals;
  const DEV_GLOBAL u32 *k_init;
  DEV_GLOBAL u32 *d_RES;
  DEV_GLOBAL u64 *candidates;
  DEV_GLOBAL u32 *tested;
} device_sieve_args;

// The scalars of a launch of device_first_strikes_kernel (gpu/sieve_device_first.cu).
typedef struct device_first_params {
  u64 k_start;  // the class's position 0
  u32 exp;
  u32 count;  // primes
} device_first_params;
STATIC_ASSERT(sizeof(device_first_params) == 16, "the same layout in every language");

// The small primes' first strikes in the segment, computed once each by
// one thread rather than by every thread that strikes a share: there are
// at most as many as primes below DEVICE_SIEVE_SHARED_PRIME_LIMIT.
#define DEVICE_SIEVE_SMALL_MAX (DEVICE_SIEVE_SHARED_PRIME_LIMIT / 4)

typedef struct device_sieve_shared {
  u32 bits[DEVICE_SIEVE_WORDS + 1];  // and a spare word (gpu/sieve_strikes.h)
#if DEVICE_SIEVE_HAS_ONE_THREAD
  u32 list[DEVICE_SIEVE_LIST + SIEVE_LIST_SLACK];
#else
  u32 list[DEVICE_SIEVE_LIST];
#endif
  u32 small_first[DEVICE_SIEVE_SMALL_MAX];
  // A chunk's survivors, listed by one thread, in turns of two: that
  // thread may list the next chunk before the others have read this one's.
  u32 chunk_total[2];
#ifdef TOVRIK_OPENCL_C
  // The prefix sums' words, which CUDA's keep in shared memory of their own.
  u32 scan[BLOCK_SCAN_LOCAL_WORDS(THREADS_PER_BLOCK)];
#endif
} device_sieve_shared;

// The local memory a work-group of the OpenCL build's sieve takes (its
// device_sieve_shared, the prefix sums' words included), for the host's
// check that a device has it: a device with less, or whose work-groups
// cannot have THREADS_PER_BLOCK work-items, sieves on the host.
#define DEVICE_SIEVE_OPENCL_LOCAL_BYTES                                             \
  (4 * ((DEVICE_SIEVE_WORDS + 1) + DEVICE_SIEVE_LIST + DEVICE_SIEVE_SMALL_MAX + 2 + \
        (THREADS_PER_BLOCK + (THREADS_PER_BLOCK + 31) / 32)))
#ifdef TOVRIK_OPENCL_C
STATIC_ASSERT(sizeof(device_sieve_shared) == DEVICE_SIEVE_OPENCL_LOCAL_BYTES,
              "the host's figure is the device's");
#endif

#ifdef __CUDACC__
// Four blocks a multiprocessor: each block's shared memory (these arrays,
// the prefix sums' words and the 1 kiB the driver reserves per block)
// within a quarter of the 100 kiB of sm_89 and sm_120.
STATIC_ASSERT(sizeof(device_sieve_shared) + BLOCK_SCAN_MAX_WARPS * 4 + 1024 <= 100 * 1024 / 4,
              "four blocks of the sieve share a multiprocessor");
#endif

#if TOVRIK_DEVICE_PASS

// The first position at or after segment_start that p strikes, counted from
// segment_start.
TF_HD u32 sieve_first_strike(u32 p, u64 reciprocal, u32 k_init, u64 segment_start) {
  u32 s = sieve_mod_by_reciprocal(segment_start, p, reciprocal);
  return k_init >= s ? k_init - s : k_init + p - s;
}

// A strike clears a position's bit. On a GPU the block's threads strike
// at once, so the clearing is atomic; the CPU build's runtime switches a
// block's threads only inside barriers and warp operations and gives no
// other block this block's shared memory, so there a plain AND is the same.
TF_DEVICE void sieve_strike(DEV_SHARED u32 *bits, u32 x) {
#if defined(__CUDA_ARCH__)
  atomicAnd(&bits[x >> 5], ~(1u << (x & 31)));
#elif defined(TOVRIK_OPENCL_C)
  atomic_and((volatile DEV_SHARED u32 *)&bits[x >> 5], ~(1u << (x & 31)));
#else
  bits[x >> 5] &= ~(1u << (x & 31));
#endif
}

TF_HD int sieve_lowest_bit(u32 x) {
#if defined(__CUDA_ARCH__)
  return __ffs((int)x) - 1;
#elif defined(TOVRIK_OPENCL_C)
  return 31 - (int)clz(x & (0u - x));  // OpenCL 1.2 has no ctz
#elif defined(_MSC_VER)
  // MSVC's host pass has no __builtin_ctz.
  int n = 0;
  while (((x >> n) & 1u) == 0) n++;
  return n;
#else
  return __builtin_ctz(x);
#endif
}

TF_DEVICE u32 sieve_popcount(u32 x) {
#ifdef TOVRIK_OPENCL_C
  return popcount(x);
#else
  return (u32)__popc(x);
#endif
}

// Adds to a 64-bit counter in global memory. OpenCL 1.2 has no 64-bit
// atomics: the low word takes the low half and the high word the high half
// and the low word's carry, which leaves the same 64-bit value (words
// little-endian, as the host reads it) once every add is done. The CPU
// build runs a block's threads one after the other, but other workers run
// other blocks: atomic there too.
TF_DEVICE void sieve_atomic_add_u64(DEV_GLOBAL u64 *counter, u64 value) {
#ifdef TOVRIK_OPENCL_C
  volatile DEV_GLOBAL u32 *words = (volatile DEV_GLOBAL u32 *)counter;
  const u32 low = (u32)value;
  const u32 old = atomic_add(&words[0], low);
  const u32 high = (u32)(value >> 32) + (old + low < old ? 1u : 0u);
  if (high != 0) atomic_add(&words[1], high);
#else
  atomicAdd((unsigned long long *)counter, (unsigned long long)value);
#endif
}

TF_DEVICE void sieve_atomic_add_u32(DEV_GLOBAL u32 *counter, u32 value) {
#ifdef TOVRIK_OPENCL_C
  atomic_add((volatile DEV_GLOBAL u32 *)counter, value);
#else
  atomicAdd(counter, value);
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

// The block's shared arrays, declared by each kernel entry as `name`, a
// pointer to them: OpenCL C allows __local variables at kernel scope only,
// CUDA's __shared__ in the entry is the same; the CPU build keeps one
// instance per worker for every kernel of the sieve (its list holds a whole
// segment's survivors) rather than one per kernel.
#if defined(TOVRIK_OPENCL_C)
#define DEVICE_SIEVE_SHARED_MEMORY(name)     \
  __local device_sieve_shared name##_memory; \
  __local device_sieve_shared *name = &name##_memory
#elif defined(__CUDACC__)
#define DEVICE_SIEVE_SHARED_MEMORY(name)        \
  __shared__ device_sieve_shared name##_memory; \
  device_sieve_shared *name = &name##_memory
#else
__device__ __forceinline__ device_sieve_shared *device_sieve_memory(void) {
  __shared__ device_sieve_shared memory;
  return &memory;
}
#define DEVICE_SIEVE_SHARED_MEMORY(name) device_sieve_shared *name = device_sieve_memory()
#endif

// The block-wide sum of one value per thread (gpu/block_scan.h), with the
// words OpenCL's takes from the block's shared arrays.
TF_DEVICE u32 sieve_block_sum(u32 value, u32 *total, DEV_SHARED device_sieve_shared *shared) {
#ifdef TOVRIK_OPENCL_C
  return block_exclusive_sum(value, total, shared->scan);
#else
  (void)shared;
  return block_exclusive_sum(value, total);
#endif
}

#if DEVICE_SIEVE_HAS_ONE_THREAD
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
__device__ __forceinline__ void sieve_segment_on_one_thread(const device_sieve_args *a,
                                                            u64 segment_start, u32 *bits,
                                                            u32 *list) {
  const bool beyond = segment_start > a->s.last_position;
  const u64 last = beyond ? 0 : a->s.last_position - segment_start;
  if (beyond) {
    for (u32 w = 0; w < DEVICE_SIEVE_WORDS; w++) bits[w] = 0;
    return;
  }
  const bool avx512 = sieve_cpu_avx512();
  u32 first[DEVICE_SIEVE_FIRST_BATCH + SIEVE_LIST_SLACK];
  // The patterns stand for the table's first primes when it has them all
  // (every prime count has: SievePrimes is at least 250).
  const sieve_patterns &patterns = sieve_patterns_table();
  bool patterned = a->s.small_primes >= SIEVE_PATTERN_PRIMES;
  for (u32 g = 0, i = 0; patterned && g < SIEVE_PATTERN_GROUPS; g++) {
    for (u32 j = 0; j < patterns.group[g].count; j++, i++) {
      patterned = patterned && a->primes[i] == patterns.group[g].primes[j];
    }
  }
  u32 from = 0;
  if (patterned) {
    sieve_first_strikes(a->primes, a->reciprocals, a->k_init, SIEVE_PATTERN_PRIMES, segment_start,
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
  const u32 runs = a->s.small_primes;
  const u32 large =
      sieve_first_prime_at_least(a->primes, runs, a->s.prime_count, DEVICE_SIEVE_BITS);
  const u32 few = avx512 ? sieve_first_prime_at_least(a->primes, runs, large,
                                                      DEVICE_SIEVE_BITS / DEVICE_SIEVE_FEW_STRIKES)
                         : large;
  static_assert(DEVICE_SIEVE_SHARED_PRIME_LIMIT / 4 <= DEVICE_SIEVE_FIRST_BATCH,
                "the small primes take one batch");
  sieve_first_strikes(a->primes + from, a->reciprocals + from, a->k_init + from, runs - from,
                      segment_start, first, avx512);
  sieve_strike_small(bits, a->primes + from, first, runs - from, avx512);
  u32 n = few > runs ? DEVICE_SIEVE_BITS / a->primes[runs] : 0;
  for (u32 i0 = runs; i0 < few; i0 += DEVICE_SIEVE_FIRST_BATCH) {
    const u32 count = few - i0 < DEVICE_SIEVE_FIRST_BATCH ? few - i0 : DEVICE_SIEVE_FIRST_BATCH;
    const u32 *primes = a->primes + i0;
    sieve_first_strikes(primes, a->reciprocals + i0, a->k_init + i0, count, segment_start, first,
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
  for (u32 i0 = few; i0 < a->s.prime_count;) {
    const u32 end = i0 < large ? large : a->s.prime_count;
    const u32 count = end - i0 < DEVICE_SIEVE_STRIKE_BATCH ? end - i0 : DEVICE_SIEVE_STRIKE_BATCH;
    const u32 strikes = sieve_listed_strikes(
        a->primes + i0, a->reciprocals + i0, a->k_init + i0, count, segment_start,
        i0 < large ? DEVICE_SIEVE_FEW_STRIKES : 1, list, avx512);
    for (u32 i = 0; i < strikes; i++) sieve_clear_bit(bits, list[i]);
    i0 += count;
  }
}
#endif

// On a GPU every thread of the block strikes a share: the small primes'
// strikes spread over all threads, the other primes one per thread.
TF_DEVICE void sieve_segment_on_all_threads(const device_sieve_args *a, u64 segment_start,
                                            DEV_SHARED u32 *bits, DEV_SHARED u32 *small_first) {
  const u32 t = thread_index(), threads = block_threads();
  // A segment wholly after the class's last position holds nothing alive.
  const int beyond = segment_start > a->s.last_position;
  const u64 last = beyond ? 0 : a->s.last_position - segment_start;
  for (u32 w = t; w < DEVICE_SIEVE_WORDS; w += threads) {
    bits[w] = beyond ? 0 : sieve_alive_word(w, last);
  }
  for (u32 i = t; i < a->s.small_primes; i += threads) {
    small_first[i] =
        sieve_first_strike(a->primes[i], a->reciprocals[i], a->k_init[i], segment_start);
  }
  block_barrier();
  for (u32 i = 0; i < a->s.small_primes; i++) {
    const u32 p = a->primes[i];
    u32 x = small_first[i] + t * p;
    const u32 stride = threads * p;
    for (; x < DEVICE_SIEVE_BITS; x += stride) sieve_strike(bits, x);
  }
  for (u32 i = a->s.small_primes + t; i < a->s.prime_count; i += threads) {
    const u32 p = a->primes[i];
    u32 x = sieve_first_strike(p, a->reciprocals[i], a->k_init[i], segment_start);
    for (; x < DEVICE_SIEVE_BITS; x += p) sieve_strike(bits, x);
  }
}

// Who sieves a segment: every thread a share, as a GPU does best, or one
// thread the whole, as the CPU build does best. Each build's kernels take
// their own; the tests run both shapes in the CPU build.
#define DEVICE_SIEVE_ALL_THREADS 0
#define DEVICE_SIEVE_ONE_THREAD 1
#if DEVICE_SIEVE_HAS_ONE_THREAD
#define DEVICE_SIEVE_NATIVE_SHAPE DEVICE_SIEVE_ONE_THREAD
#else
#define DEVICE_SIEVE_NATIVE_SHAPE DEVICE_SIEVE_ALL_THREADS
#endif

// Where a block is in its segment: what the body of every device-sieve
// kernel (SIEVE_AND_TEST) carries from one step to the next. The counts are
// the same in every thread (sums of block-wide totals).
typedef struct device_sieve_walk {
  u64 batch_offset;   // the segment's start, counted from first_position
  u64 segment_start;  // counted from the class's position 0
  u32 chunk;          // the chunk's first word
  u32 listed;         // the list's candidates
  u32 base;           // the list's first candidate of this round
  u32 round;          // candidates a round: the block's threads times the group
  u32 group;
  u32 from, count;  // this thread's candidates of the round
  u32 last_chunk;
  u32 survivors;
} device_sieve_walk;

// Every thread of the block: the segment's bit array, sieved.
TF_DEVICE void sieve_walk_begin(device_sieve_walk *w, const device_sieve_args *a,
                                DEV_SHARED device_sieve_shared *shared, int shape, u32 group) {
  w->batch_offset = (u64)block_index() * DEVICE_SIEVE_BITS;
  w->segment_start = a->s.first_position + w->batch_offset;
  w->listed = 0;
  w->survivors = 0;
  w->group = group;
  w->round = block_threads() * group;
#if DEVICE_SIEVE_HAS_ONE_THREAD
  if (shape == DEVICE_SIEVE_ONE_THREAD) {
    if (thread_index() == 0) {
      sieve_segment_on_one_thread(a, w->segment_start, shared->bits, shared->list);
    }
  } else
#endif
  {
    (void)shape;
    sieve_segment_on_all_threads(a, w->segment_start, shared->bits, shared->small_first);
  }
  block_barrier();
}

// The survivors of the chunk from word w->chunk on, appended to the list.
TF_DEVICE void sieve_walk_list_chunk(device_sieve_walk *w, DEV_SHARED device_sieve_shared *shared,
                                     int shape, u32 chunk_words) {
  DEV_SHARED u32 *bits = shared->bits;
  DEV_SHARED u32 *list = shared->list;
  const u32 t = thread_index(), threads = block_threads();
  const u32 chunk = w->chunk, chunk_end = chunk + chunk_words;
  u32 total;
#if DEVICE_SIEVE_HAS_ONE_THREAD
  if (shape == DEVICE_SIEVE_ONE_THREAD) {
    // The thread that sieved the segment lists its survivors too: the
    // others would only wait for it.
    if (t == 0) {
      shared->chunk_total[chunk / chunk_words % 2] =
          sieve_list_words(bits, chunk, chunk_end, list + w->listed, sieve_cpu_avx512());
    }
    block_barrier();
    total = shared->chunk_total[chunk / chunk_words % 2];
  } else
#endif
  {
    (void)shape;
    const u32 per_thread = (chunk_words + threads - 1) / threads;
    u32 w0 = chunk + t * per_thread;
    u32 w1 = w0 + per_thread;
    if (w0 > chunk_end) w0 = chunk_end;
    if (w1 > chunk_end) w1 = chunk_end;
    u32 count = 0;
    for (u32 i = w0; i < w1; i++) count += sieve_popcount(bits[i]);
    u32 at = w->listed + sieve_block_sum(count, &total, shared);
    for (u32 i = w0; i < w1; i++) {
      for (u32 x = bits[i]; x != 0; x &= x - 1) list[at++] = i * 32 + (u32)sieve_lowest_bit(x);
    }
    block_barrier();
  }
  w->listed += total;
  w->survivors += total;
  w->last_chunk = chunk_end == DEVICE_SIEVE_WORDS;
  w->base = 0;
}

// Whether the list holds a round (or, after the last chunk, any candidate
// left), and if so this thread's candidates of it.
TF_DEVICE int sieve_walk_round_due(device_sieve_walk *w) {
  if (!(w->listed - w->base >= w->round || (w->last_chunk && w->listed > w->base))) return 0;
  w->from = w->base + thread_index() * w->group;
  u32 n = w->from < w->listed ? w->listed - w->from : 0;
  w->count = n > w->group ? w->group : n;
  return 1;
}

TF_DEVICE void sieve_walk_round_next(device_sieve_walk *w) {
  w->base += w->listed - w->base < w->round ? w->listed - w->base : w->round;
}

// What the rounds left moves to the list's start, after every thread has
// read its candidates; it never overlaps what it leaves.
TF_DEVICE void sieve_walk_chunk_end(device_sieve_walk *w, DEV_SHARED device_sieve_shared *shared) {
  if (w->base == 0) return;
  DEV_SHARED u32 *list = shared->list;
  block_barrier();
  const u32 left = w->listed - w->base;
  for (u32 j = thread_index(); j < left; j += block_threads()) list[j] = list[w->base + j];
  w->listed = left;
  block_barrier();
}

TF_DEVICE void sieve_walk_end(const device_sieve_walk *w, const device_sieve_args *a) {
  if (thread_index() == 0 && w->survivors > 0) sieve_atomic_add_u64(a->candidates, w->survivors);
}

// The body of every device-sieve kernel: block b sieves the segment at
// first_position + b * DEVICE_SIEVE_BITS and tests its survivors with the
// tester function TESTER(a, positions, count, segment_start, batch_offset):
// this thread's `count` (at most GROUP) positions of the list, counted from
// the segment's start, whose start lies batch_offset positions after
// first_position. The survivors are decoded CHUNK_WORDS words at a time:
// the build's chunk, or in the CPU build's tests also the GPU's. SHAPE is
// DEVICE_SIEVE_ALL_THREADS or (CPU build) DEVICE_SIEVE_ONE_THREAD. A macro,
// as OpenCL C has neither templates nor function pointers; the constant
// arguments fold in every compiler.
#define SIEVE_AND_TEST(a, shared, TESTER, GROUP, SHAPE, CHUNK_WORDS)                            \
  do {                                                                                          \
    device_sieve_walk walk;                                                                     \
    sieve_walk_begin(&walk, a, shared, SHAPE, GROUP);                                           \
    for (walk.chunk = 0; walk.chunk < DEVICE_SIEVE_WORDS; walk.chunk += (CHUNK_WORDS)) {        \
      sieve_walk_list_chunk(&walk, shared, SHAPE, CHUNK_WORDS);                                 \
      for (; sieve_walk_round_due(&walk); sieve_walk_round_next(&walk)) {                       \
        TESTER(a, shared->list + walk.from, walk.count, walk.segment_start, walk.batch_offset); \
      }                                                                                         \
      sieve_walk_chunk_end(&walk, shared);                                                      \
    }                                                                                           \
    sieve_walk_end(&walk, a);                                                                   \
  } while (0)

// A kernel entry of `threads` threads a block (OpenCL: its required
// work-group size; CUDA's bound stays THREADS_PER_BLOCK, the largest).
#ifdef TOVRIK_OPENCL_C
#define DEVICE_SIEVE_ENTRY(threads) \
  __kernel __attribute__((reqd_work_group_size(threads, 1, 1))) void
#else
#define DEVICE_SIEVE_ENTRY(threads) KERNEL_ENTRY
#endif

// A device-sieve kernel `name` of `threads` threads a block whose rounds
// take GROUP candidates a thread to the tester function TESTER.
#define DEFINE_DEVICE_SIEVE_KERNEL(name, threads, TESTER, GROUP, SHAPE, CHUNK_WORDS)        \
  STATIC_ASSERT(                                                                            \
      (CHUNK_WORDS) <= DEVICE_SIEVE_CHUNK_WORDS && DEVICE_SIEVE_WORDS % (CHUNK_WORDS) == 0, \
      "the list holds a chunk, and a segment is whole chunks");                             \
  DEVICE_SIEVE_ENTRY(threads) name(DEVICE_SIEVE_PARAMETERS) {                               \
    DEVICE_SIEVE_SHARED_MEMORY(shared);                                                     \
    device_sieve_args a;                                                                    \
    a.s = s;                                                                                \
    a.primes = primes;                                                                      \
    a.reciprocals = reciprocals;                                                            \
    a.k_init = k_init;                                                                      \
    a.d_RES = d_RES;                                                                        \
    a.candidates = candidates;                                                              \
    a.tested = tested;                                                                      \
    SIEVE_AND_TEST(&a, shared, TESTER, GROUP, SHAPE, CHUNK_WORDS);                          \
  }

// The row of a factor at a position of the launch (batch_offset + position
// in the segment).
TF_HD u32 sieve_factor_row(const device_sieve_args *a, u64 batch_position) {
  return (u32)(batch_position % a->s.rows);
}

#endif

#ifndef TOVRIK_OPENCL_C
// The scalars of a host's launch.
static inline device_sieve_params device_sieve_params_of(const device_sieve_launch *a) {
  device_sieve_params s;
  s.k_start = a->k_start;
  s.first_position = a->first_position;
  s.last_position = a->last_position;
  s.exp = a->exp;
  s.exp_low_bits = (u32)a->exp_low_bits;
  s.start_exponent = (u32)a->start_exponent;
  s.prime_count = a->prime_count;
  s.small_primes = a->small_primes;
  s.rows = a->rows;
  return s;
}

// A launch of a device-sieve kernel: one block per segment, of `threads`
// threads, the host's struct split into the kernel's parameters.
#define LAUNCH_DEVICE_SIEVE(kernel, a, stream, segments, threads)                         \
  GPU_LAUNCH(kernel, dim3(segments), dim3(threads), 0, stream, device_sieve_params_of(a), \
             (a)->primes, (a)->reciprocals, (a)->k_init, (a)->d_RES, (a)->candidates, (a)->tested)
#endif

#endif
