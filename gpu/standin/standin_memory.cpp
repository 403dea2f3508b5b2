// Memory: allocations, the blocking copies and fills (split over the
// workers when they are large), and the asynchronous ones a stream runs.
#include "gpu/standin/standin_internal.h"

#include <stdlib.h>
#include <string.h>

#include <new>

using namespace standin;

// Aligned as a device's allocations are; C++17's aligned new is there on
// every system (C's aligned_alloc and posix_memalign are not).
static const std::align_val_t BLOCK_ALIGNMENT = std::align_val_t(256);

static void *aligned_block(size_t size) {
  void *p = ::operator new(size == 0 ? 1 : size, BLOCK_ALIGNMENT, std::nothrow);
  if (p == NULL) return NULL;
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.allocations.insert(p);
  return p;
}

static void release_block(void *p) {
  if (p == NULL) return;
  runtime_state &s = state();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.allocations.erase(p);
  }
  ::operator delete(p, BLOCK_ALIGNMENT);
}

cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags) {
  (void)flags;
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_HOST_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

// After a device fault the memory is still released (the process is what
// a real device's fault leaves to end), but the call reports the fault.
cudaError_t cudaFreeHost(void *ptr) {
  release_block(ptr);
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

cudaError_t cudaMalloc(void **ptr, size_t size) {
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_DEVICE_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void *ptr) {
  release_block(ptr);
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

// Large blocking copies and fills are split over the workers, as a GPU's
// copy engines and memory bandwidth would serve them: a result array of a
// hundred megabytes crosses once per class.
#define PARALLEL_MEMORY_CHUNK (1u << 20)

struct memory_job {
  standin_kernel base;
  void *dst;
  const void *src;  // NULL: fill with value
  int value;
  size_t count;

  static void run_block(const standin_kernel *self, const int *) {
    const memory_job *job = reinterpret_cast<const memory_job *>(self);
    size_t start = (size_t)blockIdx.x * PARALLEL_MEMORY_CHUNK;
    size_t length =
        job->count - start < PARALLEL_MEMORY_CHUNK ? job->count - start : PARALLEL_MEMORY_CHUNK;
    if (job->src != NULL) {
      memcpy((char *)job->dst + start, (const char *)job->src + start, length);
    } else {
      memset((char *)job->dst + start, job->value, length);
    }
  }
  static void destroy(standin_kernel *self) { delete reinterpret_cast<memory_job *>(self); }
};

static cudaError_t blocking_memory_op(void *dst, const void *src, int value, size_t count) {
  wait_device_idle();
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (count < 4 * (size_t)PARALLEL_MEMORY_CHUNK) {
    if (src != NULL)
      memcpy(dst, src, count);
    else
      memset(dst, value, count);
    return cudaSuccess;
  }
  memory_job *m = new memory_job{
      {&memory_job::run_block, nullptr, &memory_job::destroy}, dst, src, value, count};
  launch_job *job = new launch_job;
  job->kernel = &m->base;
  job->grid = dim3((unsigned int)((count + PARALLEL_MEMORY_CHUNK - 1) / PARALLEL_MEMORY_CHUNK));
  job->block = dim3(1);
  job->shared_bytes = 0;
  job->total_blocks = job->grid.x;
  run_launch(job);
  return cudaSuccess;
}

cudaError_t cudaMemset(void *ptr, int value, size_t count) {
  return blocking_memory_op(ptr, NULL, value, count);
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  (void)kind;
  return blocking_memory_op(dst, src, 0, count);
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  (void)kind;
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  // A device that silently loses a copy: what only the self-test can catch.
  if (injected_fault(FAULT_DROP_COPY)) return cudaSuccess;
  enqueue(resolve(stream), stream_op{stream_op::COPY, dst, src, count, 0, nullptr});
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream) {
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  enqueue(resolve(stream), stream_op{stream_op::MEMSET, ptr, nullptr, count, value, nullptr});
  return cudaSuccess;
}
