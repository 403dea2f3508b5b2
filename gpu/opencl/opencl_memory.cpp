// Memory: device pointers as addresses of a reserved range that nothing
// maps, each allocation's range tied to its buffer, and the copies and
// memsets in stream order.
#include "gpu/opencl/opencl_internal.h"

#include "platform/os_pages.h"

#include <stdlib.h>
#include <string.h>

namespace ocl {

namespace {

// Allocations start at multiples of 256 bytes, as CUDA's do, with at least
// that much unused between them, so that the end of one never reads as the
// start of the next.
const size_t ALIGN = 256;

struct address_range {
  uintptr_t first;
  uintptr_t end;
};

// The addresses device pointers are made of: reserved once, never
// accessible, never returned, so that a device pointer dereferenced on the
// host faults at once instead of reading something.
address_range reserved_range(void) {
  static const address_range range = [] {
    for (size_t size = (size_t)1 << 40; size >= ((size_t)1 << 30); size >>= 1) {
      void *p = os_pages_reserve(size);
      if (p != nullptr) return address_range{(uintptr_t)p, (uintptr_t)p + size};
    }
    return address_range{0, 0};
  }();
  return range;
}

size_t round_up(size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; }

// The first gap of the reserved range that holds `size` bytes; 0 if none.
uintptr_t place_locked(size_t size) {
  address_range range = reserved_range();
  if (range.first == 0 || size > range.end - range.first) return 0;
  uintptr_t candidate = range.first;
  for (const auto &a : state().allocations) {
    if (a.first >= candidate && a.first - candidate >= size + ALIGN) break;
    candidate = a.first + round_up(a.second.size) + ALIGN;
  }
  if (candidate > range.end || range.end - candidate < size) return 0;
  return candidate;
}

// A device range of a copy or memset: the buffer and offset of `count`
// bytes from `address`, all of them inside one allocation.
bool device_range_locked(const void *address, size_t count, allocation *a, size_t *offset) {
  return find_allocation_locked(address, a, offset) && count <= a->size - *offset;
}

struct write_command : command {
  cl_mem mem;
  size_t offset, count;
  const void *src;
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueWriteBuffer(queue, mem, CL_FALSE, offset, count, src, waits, wait_list, event);
  }
};

struct read_command : command {
  cl_mem mem;
  size_t offset, count;
  void *dst;
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueReadBuffer(queue, mem, CL_FALSE, offset, count, dst, waits, wait_list, event);
  }
};

struct copy_command : command {
  cl_mem src, dst;
  size_t src_offset, dst_offset, count;
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueCopyBuffer(queue, src, dst, src_offset, dst_offset, count, waits, wait_list,
                               event);
  }
};

struct fill_command : command {
  cl_mem mem;
  size_t offset, count;
  unsigned char value;
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueFillBuffer(queue, mem, &value, 1, offset, count, waits, wait_list, event);
  }
};

// Frees a staged copy of host memory once its write is done (or failed).
void CL_CALLBACK free_staging(cl_event, cl_int, void *data) { free(data); }

// Whether the `count` bytes from `address` lie in one cudaHostAlloc block.
bool host_block_locked(const void *address, size_t count) {
  runtime_state &s = state();
  uintptr_t a = (uintptr_t)address;
  auto it = s.host_blocks.upper_bound(a);
  if (it == s.host_blocks.begin()) return false;
  --it;
  return a - it->first < it->second && count <= it->second - (a - it->first);
}

// What the caller of copy_locked does after it: wait for `done` (retained),
// or for `host_wait` and then copy on the host.
struct copy_plan {
  cl_event done = nullptr;
  bool host_copy = false;
  std::vector<cl_event> host_wait;
};

// A copy in `stream`'s order. As in CUDA, an asynchronous copy returns at
// once only for host memory of cudaHostAlloc; from other host memory to the
// device it takes a copy of the bytes first, and from the device to other
// host memory it returns when the copy is done.
cudaError_t copy_locked(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                        cudaStream_t stream, bool blocking, copy_plan *plan) {
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  if (q == nullptr) {
    return stream == nullptr ? cudaErrorNoDevice : cudaErrorInvalidResourceHandle;
  }
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return cudaErrorInvalidMemcpyDirection;
  }
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  allocation da = {0, nullptr, nullptr}, sa = {0, nullptr, nullptr};
  size_t doff = 0, soff = 0;
  bool dst_device = find_allocation_locked(dst, &da, &doff);
  bool src_device = find_allocation_locked(src, &sa, &soff);
  if (kind == cudaMemcpyDefault) {
    kind = dst_device ? (src_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
                      : (src_device ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
  }
  bool want_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  bool want_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  // A host pointer must not be one of ours, which the host cannot read,
  // nor a device pointer anything else.
  if (want_dst != dst_device || want_src != src_device) return cudaErrorInvalidValue;
  if ((dst_device && (count > da.size - doff || da.ctx != ctx)) ||
      (src_device && (count > sa.size - soff || sa.ctx != ctx))) {
    return cudaErrorInvalidValue;
  }
  if (kind == cudaMemcpyHostToHost) {
    // The host copies once the stream's earlier work is done.
    plan->host_copy = true;
    if (stream == nullptr) {
      plan->host_wait = all_work_locked(ctx);
    } else if (q->last != nullptr) {
      clRetainEvent(q->last);
      plan->host_wait.push_back(q->last);
    }
    return cudaSuccess;
  }
  cl_event *done = &plan->done;
  if (kind == cudaMemcpyHostToDevice) {
    write_command w;
    w.mem = da.mem, w.offset = doff, w.count = count, w.src = src;
    void *staging = nullptr;
    if (!blocking && !host_block_locked(src, count)) {
      staging = malloc(count);
      if (staging == nullptr) return cudaErrorMemoryAllocation;
      memcpy(staging, src, count);
      w.src = staging;
    }
    cl_event event = nullptr;
    cudaError_t e = submit_locked(ctx, q, w, {}, &event);
    if (e != cudaSuccess) {
      free(staging);
      return e;
    }
    if (staging != nullptr) clSetEventCallback(event, CL_COMPLETE, free_staging, staging);
    if (blocking) {
      *done = event;
    } else {
      clReleaseEvent(event);
    }
    return cudaSuccess;
  }
  if (kind == cudaMemcpyDeviceToHost) {
    read_command r;
    r.mem = sa.mem, r.offset = soff, r.count = count, r.dst = dst;
    bool wait = blocking || !host_block_locked(dst, count);
    return submit_locked(ctx, q, r, {}, wait ? done : nullptr);
  }
  copy_command c;
  c.src = sa.mem, c.dst = da.mem, c.src_offset = soff, c.dst_offset = doff, c.count = count;
  return submit_locked(ctx, q, c, {}, blocking ? done : nullptr);
}

cudaError_t memset_locked(void *ptr, int value, size_t count, cudaStream_t stream, cl_event *done) {
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  if (q == nullptr) {
    return stream == nullptr ? cudaErrorNoDevice : cudaErrorInvalidResourceHandle;
  }
  if (count == 0) return cudaSuccess;
  allocation a = {0, nullptr, nullptr};
  size_t offset = 0;
  if (!device_range_locked(ptr, count, &a, &offset) || a.ctx != ctx) return cudaErrorInvalidValue;
  fill_command f;
  f.mem = a.mem, f.offset = offset, f.count = count, f.value = (unsigned char)value;
  return submit_locked(ctx, q, f, {}, done);
}

cudaError_t copy(void *dst, const void *src, size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                 bool blocking) {
  if (sticky() != cudaSuccess) return sticky();
  copy_plan plan;
  cudaError_t e;
  {
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    e = copy_locked(dst, src, count, kind, stream, blocking, &plan);
  }
  if (e != cudaSuccess) return record(e);
  if (plan.host_copy) {
    e = wait_and_release(plan.host_wait);
    if (e == cudaSuccess) memmove(dst, src, count);
  }
  if (plan.done != nullptr) {
    std::vector<cl_event> wait = {plan.done};
    e = wait_and_release(wait);
  }
  return record(e);
}

}  // namespace

bool find_allocation_locked(const void *address, allocation *out, size_t *offset) {
  runtime_state &s = state();
  uintptr_t a = (uintptr_t)address;
  auto it = s.allocations.upper_bound(a);
  if (it == s.allocations.begin()) return false;
  --it;
  if (a - it->first >= it->second.size) return false;
  *out = it->second;
  *offset = a - it->first;
  return true;
}

}  // namespace ocl

using namespace ocl;

// Plain aligned host memory, which the runtime remembers: OpenCL 1.2 has
// no page-locked memory of its own to give, but asynchronous copies from and
// to these blocks return at once, as they do for CUDA's.
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags) {
  if (ptr == nullptr || flags != cudaHostAllocDefault) return record(cudaErrorInvalidValue);
  size_t rounded = (size + 4095) / 4096 * 4096;
  if (rounded == 0) rounded = 4096;
  void *block = aligned_alloc(4096, rounded);
  if (block == nullptr) return record(cudaErrorMemoryAllocation);
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.host_blocks[(uintptr_t)block] = size;
  *ptr = block;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void *ptr) {
  if (ptr == nullptr) return cudaSuccess;
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.host_blocks.erase((uintptr_t)ptr) == 0) return record(cudaErrorInvalidValue);
  free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void **ptr, size_t size) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  device_context *ctx = nullptr;
  cudaError_t e = current_context_locked(&ctx);
  if (e != cudaSuccess) return record(e);
  // CUDA gives nothing for nothing, and succeeds.
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  uintptr_t address = place_locked(round_up(size));
  if (address == 0) return record(cudaErrorMemoryAllocation);
  cl_int rc = CL_SUCCESS;
  cl_mem mem = clCreateBuffer(ctx->context, CL_MEM_READ_WRITE, size, nullptr, &rc);
  if (rc != CL_SUCCESS) return record(error_from_cl(rc));
  s.allocations[address] = allocation{size, mem, ctx};
  *ptr = (void *)address;
  return cudaSuccess;
}

// OpenCL keeps the buffer until the commands that use it are done.
cudaError_t cudaFree(void *ptr) {
  if (ptr == nullptr) return cudaSuccess;
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  auto it = s.allocations.find((uintptr_t)ptr);
  if (it == s.allocations.end()) return record(cudaErrorInvalidValue);
  clReleaseMemObject(it->second.mem);
  s.allocations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  return copy(dst, src, count, kind, 0, true);
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy(dst, src, count, kind, stream, false);
}

cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream) {
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return record(memset_locked(ptr, value, count, stream, nullptr));
}

cudaError_t cudaMemset(void *ptr, int value, size_t count) {
  if (sticky() != cudaSuccess) return sticky();
  cl_event done = nullptr;
  cudaError_t e;
  {
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    e = memset_locked(ptr, value, count, 0, &done);
  }
  if (e != cudaSuccess || done == nullptr) return record(e);
  std::vector<cl_event> wait = {done};
  return record(wait_and_release(wait));
}
