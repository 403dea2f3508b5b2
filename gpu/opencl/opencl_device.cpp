// Devices: every device of every platform in one numbering, the context and
// null stream of the current one, their properties, and the reset of the
// whole runtime.
#include "gpu/opencl/opencl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace ocl {

// Numbers the devices of all platforms in one sequence and makes a context for each when it is
// first needed, all kept in one shared state object. Enumeration fills platforms, devices and
// contexts as parallel vectors, so one index selects the same device in all three. The functions
// ending in _locked rely on the caller holding the state's mutex; the entry points that use the
// state take it first. Choosing a device makes its context at once, while reading its properties
// needs only its cl_device_id. A reset releases everything and lets the next call enumerate again.
runtime_state &state(void) {
  // Never destroyed: OpenCL's own threads may outlive static destructors.
  static runtime_state *s = new runtime_state;
  return *s;
}

// Asks OpenCL once and keeps the answer, failure included: a machine without devices keeps getting
// cudaErrorNoDevice until a reset.
cudaError_t enumerate_locked(void) {
  runtime_state &s = state();
  if (s.enumerated) return s.enumerate_error;
  s.enumerated = true;
  cl_uint platforms = 0;
  cl_int rc = clGetPlatformIDs(0, nullptr, &platforms);
  if (rc != CL_SUCCESS || platforms == 0) {
    s.enumerate_error = cudaErrorNoDevice;
    return s.enumerate_error;
  }
  std::vector<cl_platform_id> ids(platforms);
  clGetPlatformIDs(platforms, ids.data(), nullptr);
  for (cl_platform_id p : ids) {
    cl_uint n = 0;
    // A platform that fails or has no devices is skipped, so it cannot hide the devices of the
    // others.
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
    std::vector<cl_device_id> devices(n);
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, n, devices.data(), nullptr) != CL_SUCCESS) continue;
    for (cl_device_id d : devices) {
      // The platform is repeated for each of its devices: with two devices on A and one on B,
      // platforms holds A, A, B and device 2 is B's.
      s.platforms.push_back(p);
      s.devices.push_back(d);
    }
  }
  s.contexts.assign(s.devices.size(), nullptr);
  s.enumerate_error = s.devices.empty() ? cudaErrorNoDevice : cudaSuccess;
  return s.enumerate_error;
}

namespace {

// Enumerates first, since the device list is empty before that and every index would be refused.
// With three devices, 0 to 2 pass and -1 and 3 do not.
cudaError_t valid_device_locked(int device) {
  cudaError_t e = enumerate_locked();
  if (e != cudaSuccess) return e;
  if (device < 0 || device >= (int)state().devices.size()) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

// The slot in contexts is filled only once both context and queue exist, so a failed attempt
// leaves it null and the next call tries again.
cudaError_t context_locked(int device, device_context **out) {
  runtime_state &s = state();
  cudaError_t e = valid_device_locked(device);
  if (e != cudaSuccess) return e;
  if (s.contexts[device] != nullptr) {
    *out = s.contexts[device];
    return cudaSuccess;
  }
  cl_device_id id = s.devices[device];
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)s.platforms[device],
                                   0};
  cl_int rc = CL_SUCCESS;
  cl_context context = clCreateContext(props, 1, &id, nullptr, nullptr, &rc);
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  // Properties of 0 give an in-order queue. Out of order, the last event would no longer stand for
  // the earlier commands.
  cl_command_queue queue = clCreateCommandQueue(context, id, 0, &rc);
  if (rc != CL_SUCCESS) {
    // Nothing else refers to the context yet, so it must be released here or it leaks.
    clReleaseContext(context);
    return error_from_cl(rc);
  }
  device_context *ctx = new device_context;
  ctx->device = device;
  ctx->id = id;
  ctx->context = context;
  // The null stream lives inside its device_context and is not in s.streams, which is why
  // release_contexts_locked handles its queue separately.
  ctx->null_stream = CUstream_st{ctx, queue, nullptr};
  ctx->program = nullptr;
  ctx->program_error = cudaSuccess;
  s.contexts[device] = ctx;
  *out = ctx;
  return cudaSuccess;
}

// Needs a size of at least 1. A text longer than the buffer makes the query fail, so the result is
// then empty, not cut short.
void info_text(cl_device_id id, cl_device_info what, char *out, size_t size) {
  out[0] = '\0';
  if (clGetDeviceInfo(id, what, size, out, nullptr) != CL_SUCCESS) out[0] = '\0';
  out[size - 1] = '\0';
}

// T must be the type OpenCL defines for `what`: a smaller one makes the query fail. A failure
// reads as zero, with no error passed on.
template <typename T>
T info_value(cl_device_id id, cl_device_info what) {
  T value{};
  if (clGetDeviceInfo(id, what, sizeof value, &value, nullptr) != CL_SUCCESS) return T{};
  return value;
}

// "OpenCL C 1.2 vendor text" as major 1, minor 2.
void c_version(cl_device_id id, int *major, int *minor) {
  char text[256];
  info_text(id, CL_DEVICE_OPENCL_C_VERSION, text, sizeof text);
  *major = 1;
  *minor = 0;
  // sscanf stores only what it matches, so an empty or different text leaves the version at 1.0.
  sscanf(text, "OpenCL C %d.%d", major, minor);
}

}  // namespace

// As current starts at 0, a program that never calls cudaSetDevice works on device 0.
cudaError_t current_context_locked(device_context **ctx) {
  return context_locked(state().current, ctx);
}

// Streams, events and buffers go before the contexts they were made in, and the bookkeeping is
// cleared last.
void release_contexts_locked(void) {
  runtime_state &s = state();
  for (CUstream_st *stream : s.streams) {
    if (stream->last != nullptr) clReleaseEvent(stream->last);
    // Blocks until the queue's commands are done, so none is still running when its buffers and
    // program are released below.
    clFinish(stream->queue);
    clReleaseCommandQueue(stream->queue);
    delete stream;
  }
  s.streams.clear();
  for (CUevent_st *event : s.events) {
    if (event->event != nullptr) clReleaseEvent(event->event);
    delete event;
  }
  s.events.clear();
  for (auto &a : s.allocations) clReleaseMemObject(a.second.mem);
  // Device pointers are unknown from here on. Blocks of cudaHostAlloc are not touched, and
  // cudaFreeHost still accepts them.
  s.allocations.clear();
  for (device_context *ctx : s.contexts) {
    // Devices that were never used have no context.
    if (ctx == nullptr) continue;
    release_program_locked(ctx);
    for (cl_event orphan : ctx->orphans) clReleaseEvent(orphan);
    if (ctx->null_stream.last != nullptr) clReleaseEvent(ctx->null_stream.last);
    clFinish(ctx->null_stream.queue);
    clReleaseCommandQueue(ctx->null_stream.queue);
    clReleaseContext(ctx->context);
    delete ctx;
  }
  s.contexts.clear();
  s.platforms.clear();
  s.devices.clear();
  // Enumeration appends to the vectors, so they must be empty when this flag is cleared, or each
  // device would be listed twice.
  s.enumerated = false;
  s.enumerate_error = cudaSuccess;
  s.current = 0;
}

}  // namespace ocl

using namespace ocl;

void opencl_runtime_reset(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  release_contexts_locked();
  s.last_error.store(cudaSuccess);
  s.sticky_error.store(cudaSuccess);
  s.built = 0;
  s.loaded = 0;
}

// The count is written on failure too: without devices the caller gets 0 along with
// cudaErrorNoDevice.
cudaError_t cudaGetDeviceCount(int *count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  cudaError_t e = enumerate_locked();
  *count = (int)s.devices.size();
  return record(e);
}

cudaError_t cudaSetDevice(int device) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  device_context *ctx = nullptr;
  cudaError_t e = context_locked(device, &ctx);
  // Switches only after the context exists, so a failure keeps the previous device. The choice is
  // shared by all threads.
  if (e == cudaSuccess) s.current = device;
  return record(e);
}

cudaError_t cudaGetDevice(int *device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  cudaError_t e = enumerate_locked();
  if (e == cudaSuccess) *device = s.current;
  return record(e);
}

// Returns cudaError_t values as int. Makes no context, so a device can be described without being
// set up.
int opencl_device_text(int device, opencl_device_info *out) {
  if (out == nullptr) return record(cudaErrorInvalidValue);
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  cudaError_t e = valid_device_locked(device);
  if (e != cudaSuccess) return record(e);
  cl_device_id id = s.devices[device];
  // Zeroed first, so that a text whose query fails reads as empty.
  memset(out, 0, sizeof *out);
  clGetPlatformInfo(s.platforms[device], CL_PLATFORM_NAME, sizeof out->platform_name,
                    out->platform_name, nullptr);
  out->platform_name[sizeof out->platform_name - 1] = '\0';
  info_text(id, CL_DEVICE_NAME, out->device_name, sizeof out->device_name);
  info_text(id, CL_DEVICE_VENDOR, out->vendor, sizeof out->vendor);
  info_text(id, CL_DEVICE_VERSION, out->device_version, sizeof out->device_version);
  info_text(id, CL_DEVICE_OPENCL_C_VERSION, out->c_version, sizeof out->c_version);
  info_text(id, CL_DRIVER_VERSION, out->driver_version, sizeof out->driver_version);
  out->compute_units = (int)info_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
  out->clock_mhz = (int)info_value<cl_uint>(id, CL_DEVICE_MAX_CLOCK_FREQUENCY);
  out->global_mem_bytes = info_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE);
  out->local_mem_bytes = info_value<cl_ulong>(id, CL_DEVICE_LOCAL_MEM_SIZE);
  out->max_work_group_size = info_value<size_t>(id, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  out->correctly_rounded_divide = (info_value<cl_device_fp_config>(id, CL_DEVICE_SINGLE_FP_CONFIG) &
                                   CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) != 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  cudaError_t e = valid_device_locked(device);
  if (e != cudaSuccess) return record(e);
  cl_device_id id = s.devices[device];
  memset(prop, 0, sizeof *prop);
  info_text(id, CL_DEVICE_NAME, prop->name, sizeof prop->name);
  c_version(id, &prop->major, &prop->minor);
  // A work-group takes the place of CUDA's block, and below a compute unit that of a
  // multiprocessor and local memory that of shared memory.
  prop->maxThreadsPerBlock = (int)info_value<size_t>(id, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  prop->multiProcessorCount = (int)info_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
  // OpenCL reports MHz and CUDA's clockRate is in kHz: 1500 becomes 1500000.
  prop->clockRate = (int)info_value<cl_uint>(id, CL_DEVICE_MAX_CLOCK_FREQUENCY) * 1000;
  prop->totalGlobalMem = (size_t)info_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE);
  prop->sharedMemPerBlock = (size_t)info_value<cl_ulong>(id, CL_DEVICE_LOCAL_MEM_SIZE);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  cudaDeviceProp prop;
  // Called without holding the mutex, which cudaGetDeviceProperties locks itself and which is not
  // recursive. It has also recorded any error already.
  cudaError_t e = cudaGetDeviceProperties(&prop, device);
  if (e != cudaSuccess) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = (int)prop.sharedMemPerBlock; break;
    case cudaDevAttrClockRate: *value = prop.clockRate; break;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; break;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; break;
    // An unknown attribute leaves *value as it was.
    default: return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// There is no CUDA driver or runtime underneath.
cudaError_t cudaDriverGetVersion(int *version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = 0;
  return cudaSuccess;
}

// Uses no shared state, so it needs neither the mutex nor an enumeration.
cudaError_t cudaRuntimeGetVersion(int *version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = 0;
  return cudaSuccess;
}
