// What every native kernel of the CPU build does around its group
// arithmetic, and DEFINE_NATIVE_KERNEL, which makes a native kernel's five
// entry points from its name and its group function. The group function
// tests N candidates of one exponent at once, N the group size of the
// kernel's table row: q = 2 k[l] exp + 1 in, the residues and q out. A
// launch still goes through the runtime on its stream; each of its threads
// tests N consecutive candidates of the batch interleaved, so a block of
// THREADS_PER_BLOCK candidates has THREADS_PER_BLOCK / N threads, and
// candidate i records a factor in row i as on the GPU.
#ifndef TOVRIK_NATIVE_KERNEL_H
#define TOVRIK_NATIVE_KERNEL_H

#include "gpu/cpu64_arith.h"
#include "gpu/kernel_common.h"
#include "gpu/kernel_table.h"

// A group function returns the lanes whose residue is 1, bit l for lane l
// (a group has at most NATIVE_GROUP_MAX = 64 lanes), and stores the
// residues and q where residue and q are not NULL: the kernels ask for the
// lanes alone, which saves a group of the wide kernels up to a fifth of its
// time in conversions, and the tests and benchmarks for all.
typedef cpu64_u64 (*native_group_fn)(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue,
                                     cpu64_u128 *q);

// The lanes whose residue is 1 from N residues computed in full, which are
// also copied out where asked for: the end of a group function whose
// arithmetic gives every residue anyway.
template <u32 N>
static inline cpu64_u64 native_hits(const cpu64_u128 *r, const cpu64_u128 *qs, cpu64_u128 *residue,
                                    cpu64_u128 *q) {
  cpu64_u64 hits = 0;
  for (u32 l = 0; l < N; l++) hits |= (cpu64_u64)(r[l] == 1) << l;
  if (residue != NULL) {
    for (u32 l = 0; l < N; l++) residue[l] = r[l];
  }
  if (q != NULL) {
    for (u32 l = 0; l < N; l++) q[l] = qs[l];
  }
  return hits;
}

// A factor of a group's lane: its row and q = 2 k exp + 1.
static inline void record_lane(u32 *d_RES, u32 row, u32 exp, cpu64_u64 k) {
  const cpu64_u128 q = cpu64_candidate(exp, k);
  record_factor(d_RES, row, (u32)(q >> 64), (u32)(q >> 32), (u32)q);
}

// The body of every native kernel: the group of candidates from `first` on.
// Lanes past the batch's end (a batch that is not a multiple of the group)
// repeat its last candidate and record nothing.
template <native_group_fn GROUP, u32 N>
static void test_group(u32 first, u32 exp, cpu64_u64 k_batch, const unsigned int *ktab, u32 count,
                       u32 *d_RES) {
  cpu64_u64 k[N];
  const u32 n = count - first < N ? count - first : N;
  for (u32 l = 0; l < N; l++) {
    k[l] = k_batch + (cpu64_u64)ktab[first + (l < n ? l : n - 1)] * CLASS_COUNT;
  }
  cpu64_u64 hits = GROUP(exp, k, NULL, NULL);
  if (n < 64) hits &= ((cpu64_u64)1 << n) - 1;
  for (; hits != 0; hits &= hits - 1) {
    const u32 l = (u32)__builtin_ctzll(hits);
    record_lane(d_RES, first + l, exp, k[l]);
  }
}

typedef void (*native_kernel_fn)(unsigned int, uint64_t, unsigned int *, unsigned int,
                                 unsigned int *);

// A batch of threads_per_grid candidates: blocks of THREADS_PER_BLOCK
// candidates as for the GPU kernels, each a thread per group of N.
template <u32 N>
static inline int launch_native(native_kernel_fn kernel, const class_launch_args *a,
                                cudaStream_t stream, unsigned int *d_ktab, uint64_t k) {
  unsigned int exp = a->exp;
  uint64_t k_batch = k;
  unsigned int count = (unsigned int)a->threads_per_grid;
  unsigned int *d_RES = a->d_RES;
  void *args[] = {&exp, &k_batch, &d_ktab, &count, &d_RES};
  return (int)cudaLaunchKernel(kernel, batch_grid(a->threads_per_grid), dim3(THREADS_PER_BLOCK / N),
                               args, 0, stream);
}

static inline void words_of(cpu64_u128 x, unsigned int w[3]) {
  w[0] = (unsigned int)x;
  w[1] = (unsigned int)(x >> 32);
  w[2] = (unsigned int)(x >> 64);
}

// The group's arithmetic for a whole group of candidates, in the result
// words of kernel_residue_fn (tests and benchmarks).
template <native_group_fn GROUP, u32 N>
static void group_words(unsigned int exp, const uint64_t *k, unsigned int (*residue)[3],
                        unsigned int (*q)[3]) {
  cpu64_u64 ks[N];
  cpu64_u128 r[N], qs[N];
  for (u32 l = 0; l < N; l++) ks[l] = k[l];
  GROUP(exp, ks, r, qs);
  for (u32 l = 0; l < N; l++) {
    words_of(r[l], residue[l]);
    words_of(qs[l], q[l]);
  }
}

// One candidate through the same group code, every lane holding it. The
// class's split of the exponent is not used: the native kernels start from
// a power of their own (see cpu64_arith.h).
template <native_group_fn GROUP, u32 N>
static void residue_native(unsigned int exp, uint64_t k, int, int, unsigned int residue[3],
                           unsigned int q[3]) {
  cpu64_u64 ks[N];
  cpu64_u128 r[N], qs[N];
  for (u32 l = 0; l < N; l++) ks[l] = k;
  GROUP(exp, ks, r, qs);
  words_of(r[0], residue);
  words_of(qs[0], q);
}

// The device sieve's round for a native kernel: one group per thread, the
// lanes past `count` repeating the last candidate and recording nothing.
template <native_group_fn GROUP_FN, u32 N>
static inline void group_candidates(const device_sieve_args *a, const u32 *positions, u32 count,
                                    u64 segment_start, u64 batch_offset) {
  if (count == 0) return;
  cpu64_u64 k[N];
  for (u32 l = 0; l < N; l++) {
    k[l] = a->s.k_start + (segment_start + positions[l < count ? l : count - 1]) * CLASS_COUNT;
  }
  cpu64_u64 hits = GROUP_FN(a->s.exp, k, NULL, NULL);
  if (count < 64) hits &= ((cpu64_u64)1 << count) - 1;
  for (; hits != 0; hits &= hits - 1) {
    const u32 l = (u32)__builtin_ctzll(hits);
    record_lane(a->d_RES, sieve_factor_row(a, batch_offset + positions[l]), a->s.exp, k[l]);
  }
}

// A native kernel of the table's row `function` whose arithmetic is the
// group function GROUP_FN, for groups of the row's size
// (`<function>_group_size`): the kernel, its launch, its device-sieve twin
// <function>_sieved, the unit's export <function>_kernel and the plain group
// function <function>_group that the row offers the tests and the
// benchmarks, with <function>_hits, the kernel's own path through it (the
// lanes whose residue is 1) (a function, not a pointer variable: the kernel table takes
// its address and so stays a constant that is ready before any static
// constructor).
#define DEFINE_NATIVE_KERNEL(function, GROUP_FN)                                                  \
  static_assert(THREADS_PER_BLOCK % function##_group_size == 0, "a block must be whole groups");  \
  __global__ void function(unsigned int exp, uint64_t k_batch, unsigned int *ktab,                \
                           unsigned int count, unsigned int *d_RES) {                             \
    const u32 first = (blockIdx.x * blockDim.x + threadIdx.x) * function##_group_size;            \
    if (first < count)                                                                            \
      test_group<GROUP_FN, function##_group_size>(first, exp, k_batch, ktab, count, d_RES);       \
  }                                                                                               \
  static int function##_launch(const class_launch_args *a, cudaStream_t stream,                   \
                               unsigned int *d_ktab, uint64_t k) {                                \
    return launch_native<function##_group_size>(function, a, stream, d_ktab, k);                  \
  }                                                                                               \
  static void function##_sieve_test(const device_sieve_args *a, const u32 *positions, u32 count,  \
                                    u64 segment_start, u64 batch_offset) {                        \
    group_candidates<GROUP_FN, function##_group_size>(a, positions, count, segment_start,         \
                                                      batch_offset);                              \
  }                                                                                               \
  DEFINE_DEVICE_SIEVE_KERNEL(function##_sieved, THREADS_PER_BLOCK / function##_group_size,        \
                             function##_sieve_test, function##_group_size,                        \
                             DEVICE_SIEVE_NATIVE_SHAPE, DEVICE_SIEVE_CHUNK_WORDS)                 \
  static int function##_launch_sieved(const device_sieve_launch *a, cudaStream_t stream,          \
                                      unsigned int segments) {                                    \
    return LAUNCH_DEVICE_SIEVE(function##_sieved, a, stream, segments,                            \
                               THREADS_PER_BLOCK / function##_group_size);                        \
  }                                                                                               \
  extern const class_kernel function##_kernel = {function##_launch,                               \
                                                 residue_native<GROUP_FN, function##_group_size>, \
                                                 function##_launch_sieved};                       \
  void function##_group(unsigned int exp, const uint64_t *k, unsigned int(*residue)[3],           \
                        unsigned int(*q)[3]) {                                                    \
    group_words<GROUP_FN, function##_group_size>(exp, k, residue, q);                             \
  }                                                                                               \
  uint64_t function##_hits(unsigned int exp, const uint64_t *k) {                                 \
    return GROUP_FN(exp, k, NULL, NULL);                                                          \
  }

#endif
