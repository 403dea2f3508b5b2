// The steps of the CPU build's one-thread segment sieve (gpu/sieve_device.h)
// that a CPU does faster than prime by prime: the smallest primes copied
// in from patterns, the other primes' first strikes in batches, the
// survivors listed 16 bits at a time. Each step has a portable form and an
// AVX-512F form that runs where cpu_features() offers it (the unit is built
// for the x86-64 baseline; only these functions carry the instruction set),
// and both give the same words, the same strikes and the same list.
//
// Not for the CUDA build's device code: it reads a table built at run time
// and the processor's features.
#ifndef TOVRIK_SIEVE_SEGMENT_CPU_H
#define TOVRIK_SIEVE_SEGMENT_CPU_H

// The CPU build's own shape: a GPU, CUDA or OpenCL, strikes with all the
// block's threads and never includes this.
#if defined(__CUDACC__) || defined(__OPENCL_C_VERSION__)
#error "the one-thread segment sieve is the CPU build's alone"
#endif

#include <stdint.h>

#include "gpu/cpu_features.h"
#include "gpu/sieve_strikes.h"
#include "params.h"

#if defined(__x86_64__)
#include "gpu/x86_intrinsics.h"
#define SIEVE_CPU_AVX512 1
#else
#define SIEVE_CPU_AVX512 0
#endif

// ---- the smallest primes as patterns ----
//
// The strikes of primes p_1 .. p_n of a segment depend only on the segment's
// start mod M = p_1 ... p_n: with first strikes o_i, position b is struck
// when b = o_i (mod p_i) for some i, that is when b - s is a multiple of a
// p_i, where s = o_i (mod p_i) for every i (the Chinese remainder theorem).
// So one pattern of each group, whose bit t is 0 when t is a multiple of a
// p_i, read from bit (-s mod M) on, is the group's strikes in any segment of
// any class: a shift and an AND a word instead of a strike per multiple.
// The pattern holds M + DEVICE_SIEVE_BITS bits and two spare words, so that
// a segment never wraps around it. The groups are consecutive primes from
// 13, the sieve's first (gpu/sieve_device.h checks that the table starts
// with them); their products stay small enough for the patterns to sit in
// a core's second-level cache (the largest, 1363783 bits, 170 kiB; all
// five 360 kiB), and a segment reads 16 kiB of each. Up to 79 a pattern's
// word costs less than the strikes it saves.
#define SIEVE_PATTERN_GROUPS 5
#define SIEVE_PATTERN_GROUP_MAX 4
#define SIEVE_PATTERN_PRIMES 17  // 13 .. 79

struct sieve_pattern {
  uint32_t primes[SIEVE_PATTERN_GROUP_MAX];
  uint32_t count;
  uint32_t modulus;                       // the product of the primes
  uint32_t crt[SIEVE_PATTERN_GROUP_MAX];  // s = sum of o_i * crt[i] mod modulus
  uint32_t words;                         // of the pattern
  uint64_t *bits;
};

struct sieve_patterns {
  sieve_pattern group[SIEVE_PATTERN_GROUPS];
};

// x^-1 mod m for x prime to m (small numbers, once per pattern).
static inline uint32_t sieve_inverse_mod(uint32_t x, uint32_t m) {
  int64_t a = x % m, b = m, u = 1, v = 0;
  while (a != 0) {
    const int64_t q = b / a;
    int64_t t = b - q * a;
    b = a;
    a = t;
    t = v - q * u;
    v = u;
    u = t;
  }
  return (uint32_t)((v % (int64_t)m + m) % m);
}

// The patterns, built on first use (by whichever worker sieves first; the
// others wait for it) and kept for the program's life.
static inline const sieve_patterns &sieve_patterns_table(void) {
  static const sieve_patterns table = [] {
    static const uint32_t groups[SIEVE_PATTERN_GROUPS][SIEVE_PATTERN_GROUP_MAX + 1] = {
        {4, 13, 17, 19, 23},
        {4, 29, 31, 37, 41},
        {3, 43, 47, 53, 0},
        {3, 59, 61, 67, 0},
        {3, 71, 73, 79, 0}};
    sieve_patterns t;
    for (int g = 0; g < SIEVE_PATTERN_GROUPS; g++) {
      sieve_pattern &s = t.group[g];
      s.count = groups[g][0];
      s.modulus = 1;
      for (uint32_t i = 0; i < s.count; i++) {
        s.primes[i] = groups[g][1 + i];
        s.modulus *= s.primes[i];
      }
      for (uint32_t i = 0; i < s.count; i++) {
        const uint32_t rest = s.modulus / s.primes[i];
        s.crt[i] = (uint32_t)((uint64_t)rest * sieve_inverse_mod(rest, s.primes[i]) % s.modulus);
      }
      const uint64_t size = (uint64_t)s.modulus + DEVICE_SIEVE_BITS;
      s.words = (uint32_t)(size / 64 + 2);
      s.bits = new uint64_t[s.words];
      for (uint32_t w = 0; w < s.words; w++) s.bits[w] = ~(uint64_t)0;
      for (uint32_t i = 0; i < s.count; i++) {
        const uint32_t p = s.primes[i];
        for (uint64_t b = 0; b < (uint64_t)s.words * 64; b += p)
          s.bits[b / 64] &= ~(1ull << (b % 64));
      }
    }
    return t;
  }();
  return table;
}

// Where a segment reads pattern g: its bit 0 is the pattern's bit
// (-s mod M), from the group's first strikes o_i in the segment.
static inline uint32_t sieve_pattern_start(const sieve_pattern &s, const uint32_t *first) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < s.count; i++) sum += (uint64_t)first[i] * s.crt[i];
  const uint32_t shift = (uint32_t)(sum % s.modulus);
  return shift == 0 ? 0 : s.modulus - shift;
}

// 64 bits of a pattern from bit t on.
static inline uint64_t sieve_pattern_word(const uint64_t *bits, uint64_t t) {
  const uint64_t *w = bits + t / 64;
  const uint32_t sh = (uint32_t)(t % 64);
  return sh == 0 ? w[0] : (w[0] >> sh) | (w[1] << (64 - sh));
}

// The words of a segment not struck by the patterns' primes, each pattern
// read from its start bit.
static inline void sieve_fill_patterns_portable(uint32_t *bits, const uint32_t *starts) {
  const sieve_patterns &table = sieve_patterns_table();
  for (uint32_t w = 0; w < DEVICE_SIEVE_BITS / 64; w++) {
    uint64_t v = ~(uint64_t)0;
    for (int g = 0; g < SIEVE_PATTERN_GROUPS; g++) {
      v &= sieve_pattern_word(table.group[g].bits, starts[g] + 64 * (uint64_t)w);
    }
    bits[2 * w] = (uint32_t)v;
    bits[2 * w + 1] = (uint32_t)(v >> 32);
  }
}

#if SIEVE_CPU_AVX512
// The same 8 words at a time: each pattern's words from its start on,
// shifted into place (a shift by 64 gives 0, as a start on a word's first
// bit needs).
__attribute__((target("avx512f"))) static inline void sieve_fill_patterns_avx512(
    uint32_t *bits, const uint32_t *starts) {
  const sieve_patterns &table = sieve_patterns_table();
  const uint64_t *from[SIEVE_PATTERN_GROUPS];
  __m128i right[SIEVE_PATTERN_GROUPS], left[SIEVE_PATTERN_GROUPS];
  for (int g = 0; g < SIEVE_PATTERN_GROUPS; g++) {
    from[g] = table.group[g].bits + starts[g] / 64;
    right[g] = _mm_cvtsi32_si128((int)(starts[g] % 64));
    left[g] = _mm_cvtsi32_si128((int)(64 - starts[g] % 64));
  }
  for (uint32_t w = 0; w < DEVICE_SIEVE_BITS / 64; w += 8) {
    __m512i v = _mm512_set1_epi64(-1);
    for (int g = 0; g < SIEVE_PATTERN_GROUPS; g++) {
      const __m512i low = _mm512_loadu_si512((const void *)(from[g] + w));
      const __m512i high = _mm512_loadu_si512((const void *)(from[g] + w + 1));
      v = _mm512_and_si512(
          v, _mm512_or_si512(_mm512_srl_epi64(low, right[g]), _mm512_sll_epi64(high, left[g])));
    }
    _mm512_storeu_si512((void *)(bits + 2 * w), v);
  }
}
#endif

// A segment's words: alive (the class's positions up to `last`, counted from
// the segment's start) and not struck by a pattern's primes.
static inline void sieve_fill_from_patterns(uint32_t *bits, uint64_t last, const uint32_t *starts,
                                            bool avx512) {
#if SIEVE_CPU_AVX512
  if (avx512) {
    sieve_fill_patterns_avx512(bits, starts);
  } else
#endif
  {
    (void)avx512;
    sieve_fill_patterns_portable(bits, starts);
  }
  if (last >= DEVICE_SIEVE_BITS - 1) return;
  // The word of the last position keeps the bits up to it, the ones after
  // none.
  const uint32_t w = (uint32_t)(last / 32);
  bits[w] &= 0xFFFFFFFFu >> (31 - (uint32_t)(last % 32));
  for (uint32_t x = w + 1; x < DEVICE_SIEVE_BITS / 32; x++) bits[x] = 0;
}

// ---- the other primes' first strikes, a batch at a time ----

// The first strike at or after x of each of n primes, counted from x:
// (k_init - x mod p) mod p, x mod p by the reciprocal.
static inline void sieve_first_strikes_portable(const uint32_t *primes,
                                                const unsigned long long *reciprocals,
                                                const uint32_t *k_init, uint32_t n, uint64_t x,
                                                uint32_t *first) {
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t p = primes[i];
    const uint32_t s = sieve_mod_by_reciprocal(x, p, reciprocals[i]);
    first[i] = k_init[i] >= s ? k_init[i] - s : k_init[i] + p - s;
  }
}

// Positions below 2^52 (every class's: its k are below 2^64) are exact
// doubles, which the AVX-512F form divides by 16 primes at once.
#define SIEVE_FIRST_DOUBLE_LIMIT (1ull << 52)

#if SIEVE_CPU_AVX512
// The first strikes of 16 primes at x (in every lane of xd): x mod p as
// x - floor(x / p) p. For x < 2^52 the rounded quotient's floor is the
// exact one, Q: x / p = Q + r / p lies at least 1 / p below Q + 1, more than
// half a unit in the last place of a number below 2^52 / p, so it never
// rounds up to Q + 1, and rounding never goes below the integer Q. The
// fused multiply-add forms x - Q p exactly (below p).
__attribute__((target("avx512f"))) static inline __m512i sieve_first_strikes_16(
    const uint32_t *primes, const uint32_t *k_init, __m512d xd) {
  const __m512i p = _mm512_loadu_si512((const void *)primes);
  __m256i r32[2];
  for (int h = 0; h < 2; h++) {
    const __m512d pd =
        _mm512_cvtepu32_pd(h == 0 ? _mm512_castsi512_si256(p) : _mm512_extracti64x4_epi64(p, 1));
    const __m512d q = _mm512_roundscale_pd(_mm512_div_pd(xd, pd), _MM_FROUND_TO_NEG_INF);
    r32[h] = _mm512_cvttpd_epi32(_mm512_fnmadd_pd(q, pd, xd));
  }
  const __m512i s = _mm512_inserti64x4(_mm512_castsi256_si512(r32[0]), r32[1], 1);
  const __m512i k = _mm512_loadu_si512((const void *)k_init);
  const __m512i o = _mm512_sub_epi32(k, s);
  return _mm512_mask_add_epi32(o, _mm512_cmplt_epu32_mask(k, s), o, p);
}

// The batch 16 primes at a time, the rest of it the portable way.
__attribute__((target("avx512f"))) static inline void sieve_first_strikes_avx512(
    const uint32_t *primes, const unsigned long long *reciprocals, const uint32_t *k_init,
    uint32_t n, uint64_t x, uint32_t *first) {
  const __m512d xd = _mm512_set1_pd((double)x);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_si512((void *)(first + i), sieve_first_strikes_16(primes + i, k_init + i, xd));
  }
  sieve_first_strikes_portable(primes + i, reciprocals + i, k_init + i, n - i, x, first + i);
}
#endif

static inline bool sieve_cpu_avx512(void) {
#if SIEVE_CPU_AVX512
  return (cpu_features() & CPU_FEATURE_AVX512F) != 0;
#else
  return false;
#endif
}

static inline void sieve_first_strikes(const uint32_t *primes,
                                       const unsigned long long *reciprocals,
                                       const uint32_t *k_init, uint32_t n, uint64_t x,
                                       uint32_t *first, bool avx512) {
#if SIEVE_CPU_AVX512
  if (avx512 && x < SIEVE_FIRST_DOUBLE_LIMIT) {
    sieve_first_strikes_avx512(primes, reciprocals, k_init, n, x, first);
    return;
  }
#endif
  (void)avx512;
  sieve_first_strikes_portable(primes, reciprocals, k_init, n, x, first);
}

// ---- the other small primes ----

// Prime p's strikes from first strike o (< p) as a tile of p + 16 words:
// word j holds bits 32 j .. 32 j + 31 of the strikes o, o + p, ... Since
// 32 p bits are a whole number of p's strides, the tile repeats every p
// words, so that segment words w .. w + 15 take tile words w mod p on, and
// the 16 spare words let them run on without wrapping.
#define SIEVE_TILE_PRIMES 4  // the tiles one pass over the segment ANDs in
#define SIEVE_TILE_WORDS(p) ((p) + 16)
static inline void sieve_make_tile(uint32_t *tile, uint32_t p, uint32_t o) {
  const uint32_t words = SIEVE_TILE_WORDS(p);
  for (uint32_t w = 0; w < words; w++) tile[w] = 0xFFFFFFFFu;
  for (uint32_t x = o; x < 32 * words; x += p) tile[x >> 5] &= ~(1u << (x & 31));
}

#if SIEVE_CPU_AVX512
// The strikes of n primes below DEVICE_SIEVE_SHARED_PRIME_LIMIT from their
// first strikes: what sieve_strike_runs strikes, by SIEVE_TILE_PRIMES tiles
// a pass, 16 words a step (one load and store of the segment's words per
// pass, one load and AND per tile), not a strike per multiple; primes past
// the last whole pass strike as runs.
__attribute__((target("avx512f"))) static inline void sieve_strike_tiles_avx512(
    uint32_t *bits, const uint32_t *primes, const uint32_t *first, uint32_t n) {
  uint32_t tiles[SIEVE_TILE_PRIMES][SIEVE_TILE_WORDS(DEVICE_SIEVE_SHARED_PRIME_LIMIT)];
  uint32_t i = 0;
  for (; i + SIEVE_TILE_PRIMES <= n; i += SIEVE_TILE_PRIMES) {
    uint32_t at[SIEVE_TILE_PRIMES], p[SIEVE_TILE_PRIMES];
    for (int t = 0; t < SIEVE_TILE_PRIMES; t++) {
      p[t] = primes[i + t];
      at[t] = 0;
      sieve_make_tile(tiles[t], p[t], first[i + t]);
    }
    for (uint32_t w = 0; w < DEVICE_SIEVE_BITS / 32; w += 16) {
      __m512i v = _mm512_loadu_si512((const void *)(bits + w));
      for (int t = 0; t < SIEVE_TILE_PRIMES; t++) {
        v = _mm512_and_si512(v, _mm512_loadu_si512((const void *)(tiles[t] + at[t])));
        at[t] += 16;
        at[t] = at[t] >= p[t] ? at[t] - p[t] : at[t];
      }
      _mm512_storeu_si512((void *)(bits + w), v);
    }
  }
  for (; i < n; i++) sieve_strike_runs(bits, DEVICE_SIEVE_BITS / 32, primes[i], first[i]);
}
#endif

// The strikes of n primes below DEVICE_SIEVE_SHARED_PRIME_LIMIT (above 16)
// from their first strikes, by tiles where the processor has AVX-512F, else
// as runs.
static inline void sieve_strike_small(uint32_t *bits, const uint32_t *primes, const uint32_t *first,
                                      uint32_t n, bool avx512) {
#if SIEVE_CPU_AVX512
  if (avx512) {
    sieve_strike_tiles_avx512(bits, primes, first, n);
    return;
  }
#endif
  (void)avx512;
  for (uint32_t i = 0; i < n; i++)
    sieve_strike_runs(bits, DEVICE_SIEVE_BITS / 32, primes[i], first[i]);
}

// ---- the primes between the small ones and a segment ----

// Clears bit x: ~(1 << (x % 32)) as one rotation of ~1.
static inline void sieve_clear_bit(uint32_t *bits, uint32_t x) {
  const uint32_t r = x & 31;
  bits[x >> 5] &= (0xFFFFFFFEu << r) | (0xFFFFFFFEu >> ((32 - r) & 31));
}

// sieve_strike_bits (gpu/sieve_strikes.h), the same strikes, two to a loop
// step: the loop's own work, a third of each strike's, halves. An odd
// count's extra strike and the one that may fall past the array go to
// bit `size` when they do not strike, without a branch.
static inline void sieve_strike_pairs(uint32_t *bits, uint32_t size, uint32_t p, uint32_t o,
                                      uint32_t &n) {
  while (n > 0 && n * p > size) n--;
  const uint32_t pairs = n / 2, twice = 2 * p;
  uint32_t o2 = o + p;
  for (uint32_t m = 0; m < pairs; m++, o += twice, o2 += twice) {
    sieve_clear_bit(bits, o);
    sieve_clear_bit(bits, o2);
  }
  const bool odd = (n & 1) != 0;
  sieve_clear_bit(bits, odd ? o : size);
  o = odd ? o + p : o;
  sieve_clear_bit(bits, o < size ? o : size);
}

// ---- the primes that strike a segment a few times at most ----

// A prime of at least DEVICE_SIEVE_BITS / m strikes a segment at most m
// times, at o + j p for j < m (o its first strike), those that fall
// inside. For a batch of such primes the strikes inside are listed (their
// count returned) without a loop or a branch per prime, and struck from
// the list: most primes between a segment's eighth and the largest strike
// it once or twice, and a loop per prime cost them more than the strikes.
static inline uint32_t sieve_listed_strikes_portable(const uint32_t *primes,
                                                     const unsigned long long *reciprocals,
                                                     const uint32_t *k_init, uint32_t n, uint64_t x,
                                                     uint32_t m, uint32_t *strikes) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t p = primes[i];
    const uint32_t s = sieve_mod_by_reciprocal(x, p, reciprocals[i]);
    uint32_t o = k_init[i] >= s ? k_init[i] - s : k_init[i] + p - s;
    for (uint32_t j = 0; j < m; j++, o += p) {
      strikes[count] = o;  // kept when it falls inside
      count += o < DEVICE_SIEVE_BITS ? 1 : 0;
    }
  }
  return count;
}

#if SIEVE_CPU_AVX512
// The same for 16 primes at a time, listed by j and then by prime.
__attribute__((target("avx512f,popcnt"))) static inline uint32_t sieve_listed_strikes_avx512(
    const uint32_t *primes, const unsigned long long *reciprocals, const uint32_t *k_init,
    uint32_t n, uint64_t x, uint32_t m, uint32_t *strikes) {
  const __m512i size = _mm512_set1_epi32(DEVICE_SIEVE_BITS);
  const __m512d xd = _mm512_set1_pd((double)x);
  uint32_t count = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i o = sieve_first_strikes_16(primes + i, k_init + i, xd);
    const __m512i p = _mm512_loadu_si512((const void *)(primes + i));
    for (uint32_t j = 0; j < m; j++, o = _mm512_add_epi32(o, p)) {
      const __mmask16 inside = _mm512_cmplt_epu32_mask(o, size);
      _mm512_storeu_si512((void *)(strikes + count), _mm512_maskz_compress_epi32(inside, o));
      count += (uint32_t)_mm_popcnt_u32(inside);
    }
  }
  return count + sieve_listed_strikes_portable(primes + i, reciprocals + i, k_init + i, n - i, x, m,
                                               strikes + count);
}
#endif

// The strikes inside the segment of n primes of at least
// DEVICE_SIEVE_BITS / m; `strikes` must have SIEVE_LIST_SLACK slots more
// than n * m.
static inline uint32_t sieve_listed_strikes(const uint32_t *primes,
                                            const unsigned long long *reciprocals,
                                            const uint32_t *k_init, uint32_t n, uint64_t x,
                                            uint32_t m, uint32_t *strikes, bool avx512) {
#if SIEVE_CPU_AVX512
  if (avx512 && x < SIEVE_FIRST_DOUBLE_LIMIT) {
    return sieve_listed_strikes_avx512(primes, reciprocals, k_init, n, x, m, strikes);
  }
#endif
  (void)avx512;
  return sieve_listed_strikes_portable(primes, reciprocals, k_init, n, x, m, strikes);
}

// ---- the survivors' list ----

// The slots a list needs after its last entry: the AVX-512F form stores 16
// entries at a time, of which only the survivors count.
#define SIEVE_LIST_SLACK 16

// Words [from, to) of a bit array as the list of their set bits' numbers,
// ascending; returns their count.
static inline uint32_t sieve_list_words_portable(const uint32_t *bits, uint32_t from, uint32_t to,
                                                 uint32_t *list) {
  uint32_t at = 0;
  for (uint32_t w = from; w < to; w++) {
    for (uint32_t x = bits[w]; x != 0; x &= x - 1) list[at++] = w * 32 + (uint32_t)__builtin_ctz(x);
  }
  return at;
}

#if SIEVE_CPU_AVX512
// The same 16 bits at a time: the 16 numbers compressed by the bits as a
// mask, all 16 lanes stored and the next store moved on by their count,
// without a branch per survivor. (The compress goes to a register and then
// to memory: some processors take far longer to compress into memory.)
__attribute__((target("avx512f,popcnt"))) static inline uint32_t sieve_list_words_avx512(
    const uint32_t *bits, uint32_t from, uint32_t to, uint32_t *list) {
  __m512i numbers =
      _mm512_add_epi32(_mm512_set1_epi32((int)(from * 32)),
                       _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const __m512i sixteen = _mm512_set1_epi32(16);
  uint32_t at = 0;
  for (uint32_t w = from; w < to; w++) {
    const uint32_t x = bits[w];
    const __mmask16 low = (__mmask16)x, high = (__mmask16)(x >> 16);
    _mm512_storeu_si512((void *)(list + at), _mm512_maskz_compress_epi32(low, numbers));
    at += (uint32_t)_mm_popcnt_u32(low);
    numbers = _mm512_add_epi32(numbers, sixteen);
    _mm512_storeu_si512((void *)(list + at), _mm512_maskz_compress_epi32(high, numbers));
    at += (uint32_t)_mm_popcnt_u32(high);
    numbers = _mm512_add_epi32(numbers, sixteen);
  }
  return at;
}
#endif

// The list of words [from, to), by the fastest form the processor runs; the
// list must have SIEVE_LIST_SLACK slots after the survivors.
static inline uint32_t sieve_list_words(const uint32_t *bits, uint32_t from, uint32_t to,
                                        uint32_t *list, bool avx512) {
#if SIEVE_CPU_AVX512
  if (avx512) return sieve_list_words_avx512(bits, from, to, list);
#endif
  (void)avx512;
  return sieve_list_words_portable(bits, from, to, list);
}

#endif
