// Launches: the program's kernel of a name (made once and kept), its
// arguments by kind, and the NDRange of the launch's grid and blocks.
#include "gpu/opencl/opencl_internal.h"

namespace ocl {

namespace {

struct kernel_command : command {
  cl_kernel kernel;
  cl_uint dims;
  size_t global[3], local[3];
  cl_int enqueue(cl_command_queue queue, cl_uint waits, const cl_event *wait_list,
                 cl_event *event) override {
    return clEnqueueNDRangeKernel(queue, kernel, dims, nullptr, global, local, waits, wait_list,
                                  event);
  }
};

cudaError_t kernel_locked(device_context *ctx, const char *name, cl_kernel *out) {
  auto it = ctx->kernels.find(name);
  if (it != ctx->kernels.end()) {
    *out = it->second;
    return cudaSuccess;
  }
  cl_int rc = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(ctx->program, name, &rc);
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  ctx->kernels[name] = kernel;
  *out = kernel;
  return cudaSuccess;
}

// A buffer argument: the allocation that starts at the device pointer (an
// offset into one has no buffer of its own in OpenCL 1.2), or none.
cudaError_t set_buffer_locked(cl_kernel kernel, cl_uint index, const void *pointer,
                              device_context *ctx) {
  if (pointer == nullptr)
    return error_from_cl(clSetKernelArg(kernel, index, sizeof(cl_mem), nullptr));
  allocation a = {0, nullptr, nullptr};
  size_t offset = 0;
  if (!find_allocation_locked(pointer, &a, &offset) || offset != 0 || a.ctx != ctx) {
    return cudaErrorInvalidValue;
  }
  return error_from_cl(clSetKernelArg(kernel, index, sizeof(cl_mem), &a.mem));
}

cudaError_t launch_locked(const char *name, dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, const opencl_kernel_arg *args, int count) {
  // No kernel of the program takes dynamic local memory.
  if (shared_bytes > 0 || name == nullptr || count < 0) return cudaErrorInvalidValue;
  const unsigned int g[3] = {grid.x, grid.y, grid.z}, b[3] = {block.x, block.y, block.z};
  kernel_command cmd;
  cmd.dims = 1;
  for (int d = 0; d < 3; d++) {
    if (g[d] == 0 || b[d] == 0) return cudaErrorInvalidConfiguration;
    cmd.global[d] = (size_t)g[d] * b[d];
    cmd.local[d] = b[d];
    if (g[d] > 1 || b[d] > 1) cmd.dims = (cl_uint)d + 1;
  }
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  if (q == nullptr) {
    return stream == nullptr ? cudaErrorNoDevice : cudaErrorInvalidResourceHandle;
  }
  cudaError_t e = program_locked(ctx);
  if (e != cudaSuccess) return e;
  e = kernel_locked(ctx, name, &cmd.kernel);
  if (e != cudaSuccess) return e;
  // The kernel keeps the arguments of its last launch: too few would launch
  // with some of those.
  cl_uint params = 0;
  cl_int rc = clGetKernelInfo(cmd.kernel, CL_KERNEL_NUM_ARGS, sizeof params, &params, nullptr);
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  if (params != (cl_uint)count) return cudaErrorInvalidValue;
  for (int i = 0; i < count; i++) {
    e = args[i].is_buffer
            ? set_buffer_locked(cmd.kernel, (cl_uint)i, args[i].value, ctx)
            : error_from_cl(clSetKernelArg(cmd.kernel, (cl_uint)i, args[i].size, args[i].value));
    if (e != cudaSuccess) return e;
  }
  return submit_locked(ctx, q, cmd, {}, nullptr);
}

}  // namespace

}  // namespace ocl

using namespace ocl;

opencl_kernel_arg opencl_buffer_arg(const void *device_pointer) {
  return opencl_kernel_arg{1, device_pointer, sizeof(cl_mem)};
}

opencl_kernel_arg opencl_value_arg(const void *value, size_t size) {
  return opencl_kernel_arg{0, value, size};
}

// The arguments are set and the kernel enqueued under one lock: a cl_kernel
// holds its arguments, and another thread's launch of the same kernel would
// otherwise change them in between.
int opencl_launch_args(const char *kernel_name, dim3 grid, dim3 block, size_t shared_bytes,
                       cudaStream_t stream, const opencl_kernel_arg *args, int count) {
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return record(launch_locked(kernel_name, grid, block, shared_bytes, stream, args, count));
}
