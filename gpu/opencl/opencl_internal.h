// What the units of the OpenCL runtime share, and no one else sees: the one
// state under one mutex, the devices' contexts, the streams' queues, the
// events, the allocations, and the submission of work in the CUDA
// runtime's order.
//
// Every stream is an in-order command queue, and so is the null stream of
// each device. Each queue keeps the event of the last command submitted to
// it: in an in-order queue that command completes only after every earlier
// one, so that event stands for all the queue's work so far. Work on the
// null stream waits for the last events of every stream, and each stream
// then gets a barrier on the null stream's command, which is CUDA's legacy
// default stream.
#ifndef TOVRIK_OPENCL_INTERNAL_H
#define TOVRIK_OPENCL_INTERNAL_H

#include "gpu/opencl/cuda_on_opencl.h"

#include <CL/cl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ocl {

struct device_context;

}  // namespace ocl

struct CUstream_st {
  ocl::device_context *ctx;
  cl_command_queue queue;
  cl_event last;  // the last command submitted, retained; null before any
};

struct CUevent_st {
  ocl::device_context *ctx;  // of the last record; null before any
  cl_event event;            // retained; null: never recorded, or nothing to wait for
};

namespace ocl {

struct device_context {
  int device;
  cl_device_id id;
  cl_context context;
  CUstream_st null_stream;
  std::vector<CUstream_st *> streams;
  // The last commands of destroyed streams, retained: the null stream's next
  // command still waits for them.
  std::vector<cl_event> orphans;
  cl_program program;         // null until built
  cudaError_t program_error;  // the build's failure, returned by every later launch
  std::map<std::string, cl_kernel> kernels;
};

struct allocation {
  size_t size;
  cl_mem mem;
  device_context *ctx;
};

struct runtime_state {
  std::mutex m;
  bool enumerated = false;
  cudaError_t enumerate_error = cudaSuccess;
  std::vector<cl_platform_id> platforms;  // of each device
  std::vector<cl_device_id> devices;
  std::vector<device_context *> contexts;  // per device, null until needed
  int current = 0;
  std::set<CUstream_st *> streams;
  std::set<CUevent_st *> events;
  std::map<uintptr_t, allocation> allocations;  // by first address
  std::map<uintptr_t, size_t> host_blocks;      // of cudaHostAlloc: first address, size
  std::atomic<int> last_error{cudaSuccess};
  std::atomic<int> sticky_error{cudaSuccess};
  // Settings of the host, which a reset keeps.
  opencl_program_cache cache = {nullptr, nullptr};
  std::string override_text;
  bool overridden = false;
  int built = 0, loaded = 0;
};

runtime_state &state(void);

// The cudaError that CUDA gives where OpenCL returns `code`; and that of a
// command whose execution status is `status` (negative: it failed).
cudaError_t error_from_cl(cl_int code);
cudaError_t error_from_status(cl_int status);

// Keeps `error` as the last error (cudaErrorNotReady is no error) and
// returns it.
cudaError_t record(cudaError_t error);

// The sticky error of a failed command, once one has been seen.
cudaError_t sticky(void);
void set_sticky(cudaError_t error);

// The following need s.m held.
cudaError_t enumerate_locked(void);
// The current device's context, made when first needed.
cudaError_t current_context_locked(device_context **ctx);
// The stream's queue: the current device's null stream for 0; null for a
// stream that does not exist.
CUstream_st *stream_locked(cudaStream_t stream, device_context **ctx);
// The allocation that holds `address`, and the offset of the address in it;
// false for any other address.
bool find_allocation_locked(const void *address, allocation *out, size_t *offset);
void release_contexts_locked(void);
void release_program_locked(device_context *ctx);
cudaError_t program_locked(device_context *ctx);

// The cache key of a program: "opencl-" and 16 hex digits of a hash of
// everything the binary depends on.
std::string opencl_program_key(const char *platform, const char *device, const char *version,
                               const char *driver, const char *options, const char *text,
                               size_t size);

// One command in a queue, with the events it must wait for; its event is
// the command's own.
struct command {
  virtual cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                         cl_event *event) = 0;
};

struct marker_command : command {
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueMarkerWithWaitList(queue, waits, wait_list, event);
  }
};

struct barrier_command : command {
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueBarrierWithWaitList(queue, waits, wait_list, event);
  }
};

// Submits the command to `stream` of `ctx` (its null stream: after every
// stream's earlier work, and before every stream's later work), with
// `extra` more events to wait for, and flushes. `done` (if given) gets the
// command's event, retained.
cudaError_t submit_locked(device_context *ctx, CUstream_st *stream, command &cmd,
                          const std::vector<cl_event> &extra, cl_event *done);

// The last events of every queue of `ctx`, retained.
std::vector<cl_event> all_work_locked(device_context *ctx);

// Waits for the events (without s.m, which other threads may need in the
// meantime) and releases them: the error of the first that failed.
cudaError_t wait_and_release(std::vector<cl_event> &events);

}  // namespace ocl

#endif
