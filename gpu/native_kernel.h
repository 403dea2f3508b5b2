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

typedef void (*native_group_fn)(u32 exp, const cpu64_u64 *k, cpu64_u128 *residue, cpu64_u128 *q);

// The body of every native kernel: the group of candidates from `first` on.
// Lanes past the batch's end (a batch that is not a multiple of the group)
// repeat its last candidate and record nothing.
template <native_group_fn GROUP, u32 N>
static void test_group(u32 first, u32 exp, cpu64_u64 k_batch, const unsigned int *ktab, u32 count,
                       u32 *d_RES) {
  cpu64_u64 k[N];
  cpu64_u128 residue[N], q[N];
  const u32 n = count - first < N ? count - first : N;
  for (u32 l = 0; l < N; l++) {
    k[l] = k_batch + (cpu64_u64)ktab[first + (l < n ? l : n - 1)] * CLASS_COUNT;
  }
  GROUP(exp, k, residue, q);
  for (u32 l = 0; l < n; l++) {
    if (residue[l] == 1) {
      record_factor(d_RES, first + l, (u32)(q[l] >> 64), (u32)(q[l] >> 32), (u32)q[l]);
    }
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
struct group_candidates {
  static const u32 GROUP = N;
  static void test(const device_sieve_launch &a, const u32 *positions, u32 count, u64 segment_start,
                   u64 batch_offset) {
    if (count == 0) return;
    cpu64_u64 k[N];
    cpu64_u128 residue[N], q[N];
    for (u32 l = 0; l < N; l++) {
      k[l] = a.k_start + (segment_start + positions[l < count ? l : count - 1]) * CLASS_COUNT;
    }
    GROUP_FN(a.exp, k, residue, q);
    for (u32 l = 0; l < count; l++) {
      if (residue[l] == 1) {
        record_factor(a.d_RES, sieve_factor_row(a, batch_offset + positions[l]), (u32)(q[l] >> 64),
                      (u32)(q[l] >> 32), (u32)q[l]);
      }
    }
  }
};

// A block of THREADS_PER_BLOCK candidates per round: a thread per group.
template <void (*KERNEL)(device_sieve_launch), u32 N>
static int launch_sieved(const device_sieve_launch *a, cudaStream_t stream, unsigned int segments) {
  return launch_device_sieve(KERNEL, a, stream, segments, THREADS_PER_BLOCK / N);
}

// A native kernel of the table's row `function` whose arithmetic is the
// group function GROUP_FN, for groups of the row's size
// (`<function>_group_size`): the kernel, its launch, its device-sieve twin
// <function>_sieved, the unit's export <function>_kernel and the plain group
// function <function>_group that the row offers the tests and the
// benchmarks (a function, not a pointer variable: the kernel table takes
// its address and so stays a constant that is ready before any static
// constructor).
#define DEFINE_NATIVE_KERNEL(function, GROUP_FN)                                                 \
  static_assert(THREADS_PER_BLOCK % function##_group_size == 0, "a block must be whole groups"); \
  __global__ void function(unsigned int exp, uint64_t k_batch, unsigned int *ktab,               \
                           unsigned int count, unsigned int *d_RES) {                            \
    const u32 first = (blockIdx.x * blockDim.x + threadIdx.x) * function##_group_size;           \
    if (first < count)                                                                           \
      test_group<GROUP_FN, function##_group_size>(first, exp, k_batch, ktab, count, d_RES);      \
  }                                                                                              \
  static int function##_launch(const class_launch_args *a, cudaStream_t stream,                  \
                               unsigned int *d_ktab, uint64_t k) {                               \
    return launch_native<function##_group_size>(function, a, stream, d_ktab, k);                 \
  }                                                                                              \
  __global__ void function##_sieved(device_sieve_launch a) {                                     \
    sieve_and_test<group_candidates<GROUP_FN, function##_group_size> >(a);                       \
  }                                                                                              \
  extern const class_kernel function##_kernel = {                                                \
      function##_launch, residue_native<GROUP_FN, function##_group_size>,                        \
      launch_sieved<function##_sieved, function##_group_size>};                                  \
  void function##_group(unsigned int exp, const uint64_t *k, unsigned int(*residue)[3],          \
                        unsigned int(*q)[3]) {                                                   \
    group_words<GROUP_FN, function##_group_size>(exp, k, residue, q);                            \
  }

#endif
