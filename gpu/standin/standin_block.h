// What the threads of one block share in the CPU build: shared memory, the
// block barriers and the warp-level operations, under CUDA's names and with
// CUDA's meaning.
//
// A worker runs a block's threads one after the other, each to its end,
// until one of them calls any of the operations below. From then on the
// block's threads are fibers on that worker, switched only inside these
// operations: a thread that reaches a barrier waits there until every
// thread of its block has reached it, and a warp operation waits for the
// lanes its mask names. A kernel that never calls one of them keeps the
// plain loop. A barrier or warp operation that not every named thread
// reaches (a thread exited, waits at another barrier, or at another warp
// operation) is a device fault of the launch, never a hang; README.md
// beside this file says which error it gives.
#ifndef TOVRIK_STANDIN_BLOCK_H
#define TOVRIK_STANDIN_BLOCK_H

#include <stdint.h>
#include <string.h>

#include <type_traits>

// Shared memory. A worker runs one block at a time and every thread of it
// on itself, so a variable of the worker thread is exactly one block's
// shared memory: its threads see one instance, blocks on other workers have
// their own. As on a GPU its contents are undefined when a block starts
// (they are what the worker's previous block left). A __shared__ variable
// declared in a function body is static, as thread_local at block scope is.
#define __shared__ thread_local

// Dynamic shared memory, the size the launch's third parameter gives. CUDA
// code declares it as `extern __shared__ type name[];`, which in C++ would
// need a definition of its own for every name; the one source writes
// EXTERN_SHARED(type, name) instead, which the CUDA build turns into that
// declaration (gpu/gpu_runtime.h) and the CPU build into a pointer to the
// worker's buffer for the running block (aligned to 256 bytes).
#define EXTERN_SHARED(type, name) type *const name = static_cast<type *>(standin_dynamic_shared())
void *standin_dynamic_shared(void);

constexpr int warpSize = 32;

enum standin_block_op {
  STANDIN_SYNCTHREADS,
  STANDIN_SYNCTHREADS_COUNT,
  STANDIN_SYNCTHREADS_AND,
  STANDIN_SYNCTHREADS_OR,
};

enum standin_warp_op {
  STANDIN_SYNCWARP,
  STANDIN_BALLOT,
  STANDIN_ALL,
  STANDIN_ANY,
  STANDIN_SHFL,
  STANDIN_SHFL_UP,
  STANDIN_SHFL_DOWN,
  STANDIN_SHFL_XOR,
  STANDIN_ACTIVEMASK,
};

// The operations themselves (standin_block_exec.cpp). file and line name
// the call site: threads of a block meet at one barrier only when they wait
// at the same one, and a fault report says where each thread was.
int standin_block_sync(int op, int predicate, const char *file, int line);
uint64_t standin_warp_sync(int op, unsigned int mask, uint64_t value, int lane_arg, int width,
                           const char *file, int line);

// Calls that the compiler must treat as reading and writing all memory, as
// other threads run inside them: a shared variable whose address never
// escapes the kernel must still be stored before and loaded after.
static inline int standin_block_sync_at(int op, int predicate, const char *file, int line) {
  __asm__ __volatile__("" ::: "memory");
  int result = standin_block_sync(op, predicate, file, line);
  __asm__ __volatile__("" ::: "memory");
  return result;
}

static inline uint64_t standin_warp_sync_at(int op, unsigned int mask, uint64_t value, int lane_arg,
                                            int width, const char *file, int line) {
  __asm__ __volatile__("" ::: "memory");
  uint64_t result = standin_warp_sync(op, mask, value, lane_arg, width, file, line);
  __asm__ __volatile__("" ::: "memory");
  return result;
}

#define __syncthreads() ((void)standin_block_sync_at(STANDIN_SYNCTHREADS, 0, __FILE__, __LINE__))
#define __syncthreads_count(predicate) \
  standin_block_sync_at(STANDIN_SYNCTHREADS_COUNT, (predicate) != 0, __FILE__, __LINE__)
#define __syncthreads_and(predicate) \
  standin_block_sync_at(STANDIN_SYNCTHREADS_AND, (predicate) != 0, __FILE__, __LINE__)
#define __syncthreads_or(predicate) \
  standin_block_sync_at(STANDIN_SYNCTHREADS_OR, (predicate) != 0, __FILE__, __LINE__)

// Votes: the ballot's bits (lane i is bit i), or whether all or any lane
// of the mask has a true predicate.
static inline unsigned int standin_ballot_at(int op, unsigned int mask, int predicate,
                                             const char *file, int line) {
  return (unsigned int)standin_warp_sync_at(op, mask, (uint64_t)predicate, 0, warpSize, file, line);
}

#define __ballot_sync(mask, predicate) \
  standin_ballot_at(STANDIN_BALLOT, (mask), (predicate) != 0, __FILE__, __LINE__)
#define __all_sync(mask, predicate) \
  ((int)standin_ballot_at(STANDIN_ALL, (mask), (predicate) != 0, __FILE__, __LINE__))
#define __any_sync(mask, predicate) \
  ((int)standin_ballot_at(STANDIN_ANY, (mask), (predicate) != 0, __FILE__, __LINE__))
#define __activemask() standin_ballot_at(STANDIN_ACTIVEMASK, 0, 0, __FILE__, __LINE__)

// __syncwarp() and __syncwarp(mask): a call object keeps the default mask
// without a variadic macro's empty argument list.
struct standin_syncwarp_site {
  const char *file;
  int line;
  void operator()(unsigned int mask = 0xFFFFFFFFu) const {
    standin_warp_sync_at(STANDIN_SYNCWARP, mask, 0, 0, warpSize, file, line);
  }
};
#define __syncwarp(...) (standin_syncwarp_site{__FILE__, __LINE__}(__VA_ARGS__))

// The shuffles move any value of up to 64 bits, as CUDA's overloads for
// int, unsigned, long long, float, double and the rest do.
template <typename T>
static inline T standin_shfl(int op, const char *file, int line, unsigned int mask, T var,
                             int lane_arg, int width = warpSize) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                "a shuffle moves a value of at most 64 bits");
  uint64_t bits = 0;
  memcpy(&bits, &var, sizeof var);
  bits = standin_warp_sync_at(op, mask, bits, lane_arg, width, file, line);
  T result;
  memcpy(&result, &bits, sizeof result);
  return result;
}

#define __shfl_sync(...) standin_shfl(STANDIN_SHFL, __FILE__, __LINE__, __VA_ARGS__)
#define __shfl_up_sync(...) standin_shfl(STANDIN_SHFL_UP, __FILE__, __LINE__, __VA_ARGS__)
#define __shfl_down_sync(...) standin_shfl(STANDIN_SHFL_DOWN, __FILE__, __LINE__, __VA_ARGS__)
#define __shfl_xor_sync(...) standin_shfl(STANDIN_SHFL_XOR, __FILE__, __LINE__, __VA_ARGS__)

// The text of the device fault that stopped the device ("" while there is
// none): which thread of which block waited where, and what the others did.
const char *standin_fault_message(void);

#endif
