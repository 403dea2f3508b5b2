// The runtime's errors: every OpenCL error code as the cudaError that CUDA
// returns in the same situation, the last error and the sticky one, and
// CUDA's texts for the codes.
#include "gpu/opencl/opencl_internal.h"

namespace ocl {

namespace {

struct cl_to_cuda {
  cl_int code;
  cudaError_t error;
};

// The error codes of OpenCL 1.2, with the CUDA situation each stands for:
// a kernel that cannot be made for the device is CUDA's missing kernel
// image, a kernel name the program lacks its invalid device function, and a
// handle OpenCL does not know its invalid resource handle.
const cl_to_cuda cl_errors[] = {
    {CL_SUCCESS, cudaSuccess},
    {CL_DEVICE_NOT_FOUND, cudaErrorNoDevice},
    {CL_DEVICE_NOT_AVAILABLE, cudaErrorDevicesUnavailable},
    {CL_COMPILER_NOT_AVAILABLE, cudaErrorNoKernelImageForDevice},
    {CL_MEM_OBJECT_ALLOCATION_FAILURE, cudaErrorMemoryAllocation},
    {CL_OUT_OF_RESOURCES, cudaErrorLaunchOutOfResources},
    {CL_OUT_OF_HOST_MEMORY, cudaErrorMemoryAllocation},
    {CL_PROFILING_INFO_NOT_AVAILABLE, cudaErrorInvalidResourceHandle},
    {CL_MEM_COPY_OVERLAP, cudaErrorInvalidValue},
    {CL_IMAGE_FORMAT_MISMATCH, cudaErrorInvalidValue},
    {CL_IMAGE_FORMAT_NOT_SUPPORTED, cudaErrorNotSupported},
    {CL_BUILD_PROGRAM_FAILURE, cudaErrorNoKernelImageForDevice},
    {CL_MAP_FAILURE, cudaErrorMemoryAllocation},
    {CL_MISALIGNED_SUB_BUFFER_OFFSET, cudaErrorInvalidValue},
    {CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST, cudaErrorLaunchFailure},
    {CL_COMPILE_PROGRAM_FAILURE, cudaErrorNoKernelImageForDevice},
    {CL_LINKER_NOT_AVAILABLE, cudaErrorNoKernelImageForDevice},
    {CL_LINK_PROGRAM_FAILURE, cudaErrorNoKernelImageForDevice},
    {CL_DEVICE_PARTITION_FAILED, cudaErrorNotSupported},
    {CL_KERNEL_ARG_INFO_NOT_AVAILABLE, cudaErrorNotSupported},
    {CL_INVALID_VALUE, cudaErrorInvalidValue},
    {CL_INVALID_DEVICE_TYPE, cudaErrorInvalidValue},
    {CL_INVALID_PLATFORM, cudaErrorInvalidDevice},
    {CL_INVALID_DEVICE, cudaErrorInvalidDevice},
    {CL_INVALID_CONTEXT, cudaErrorDeviceUninitialized},
    {CL_INVALID_QUEUE_PROPERTIES, cudaErrorInvalidValue},
    {CL_INVALID_COMMAND_QUEUE, cudaErrorInvalidResourceHandle},
    {CL_INVALID_HOST_PTR, cudaErrorInvalidValue},
    {CL_INVALID_MEM_OBJECT, cudaErrorInvalidValue},
    {CL_INVALID_IMAGE_FORMAT_DESCRIPTOR, cudaErrorInvalidValue},
    {CL_INVALID_IMAGE_SIZE, cudaErrorInvalidValue},
    {CL_INVALID_SAMPLER, cudaErrorInvalidValue},
    {CL_INVALID_BINARY, cudaErrorInvalidKernelImage},
    {CL_INVALID_BUILD_OPTIONS, cudaErrorNoKernelImageForDevice},
    {CL_INVALID_PROGRAM, cudaErrorInvalidKernelImage},
    {CL_INVALID_PROGRAM_EXECUTABLE, cudaErrorNoKernelImageForDevice},
    {CL_INVALID_KERNEL_NAME, cudaErrorInvalidDeviceFunction},
    {CL_INVALID_KERNEL_DEFINITION, cudaErrorInvalidDeviceFunction},
    {CL_INVALID_KERNEL, cudaErrorInvalidDeviceFunction},
    {CL_INVALID_ARG_INDEX, cudaErrorInvalidValue},
    {CL_INVALID_ARG_VALUE, cudaErrorInvalidValue},
    {CL_INVALID_ARG_SIZE, cudaErrorInvalidValue},
    {CL_INVALID_KERNEL_ARGS, cudaErrorInvalidValue},
    {CL_INVALID_WORK_DIMENSION, cudaErrorInvalidConfiguration},
    {CL_INVALID_WORK_GROUP_SIZE, cudaErrorInvalidConfiguration},
    {CL_INVALID_WORK_ITEM_SIZE, cudaErrorInvalidConfiguration},
    {CL_INVALID_GLOBAL_OFFSET, cudaErrorInvalidConfiguration},
    {CL_INVALID_EVENT_WAIT_LIST, cudaErrorInvalidResourceHandle},
    {CL_INVALID_EVENT, cudaErrorInvalidResourceHandle},
    {CL_INVALID_OPERATION, cudaErrorNotSupported},
    {CL_INVALID_GL_OBJECT, cudaErrorInvalidValue},
    // A buffer larger than the device allows: CUDA is out of memory.
    {CL_INVALID_BUFFER_SIZE, cudaErrorMemoryAllocation},
    {CL_INVALID_MIP_LEVEL, cudaErrorInvalidValue},
    {CL_INVALID_GLOBAL_WORK_SIZE, cudaErrorInvalidConfiguration},
    {CL_INVALID_PROPERTY, cudaErrorInvalidValue},
    {CL_INVALID_IMAGE_DESCRIPTOR, cudaErrorInvalidValue},
    {CL_INVALID_COMPILER_OPTIONS, cudaErrorNoKernelImageForDevice},
    {CL_INVALID_LINKER_OPTIONS, cudaErrorNoKernelImageForDevice},
    {CL_INVALID_DEVICE_PARTITION_COUNT, cudaErrorInvalidValue},
    // The ICD loader's code for a machine without any platform.
    {-1001, cudaErrorNoDevice},
};

}  // namespace

cudaError_t error_from_cl(cl_int code) {
  for (const cl_to_cuda &e : cl_errors) {
    if (e.code == code) return e.error;
  }
  return cudaErrorUnknown;
}

// A command fails on the device (a negative status) as a CUDA kernel does
// that faults: the launch failed.
cudaError_t error_from_status(cl_int status) {
  if (status >= 0) return cudaSuccess;
  cudaError_t e = error_from_cl(status);
  return e == cudaErrorMemoryAllocation || e == cudaErrorLaunchOutOfResources
             ? e
             : cudaErrorLaunchFailure;
}

cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess && error != cudaErrorNotReady) state().last_error.store(error);
  return error;
}

cudaError_t sticky(void) { return (cudaError_t)state().sticky_error.load(); }

void set_sticky(cudaError_t error) {
  int none = cudaSuccess;
  if (error != cudaSuccess) state().sticky_error.compare_exchange_strong(none, error);
}

}  // namespace ocl

using namespace ocl;

cudaError_t cudaGetLastError(void) {
  cudaError_t last = (cudaError_t)state().last_error.exchange(cudaSuccess);
  return sticky() != cudaSuccess ? sticky() : last;
}

cudaError_t cudaPeekAtLastError(void) {
  return sticky() != cudaSuccess ? sticky() : (cudaError_t)state().last_error.load();
}

const char *cudaGetErrorString(cudaError_t error) { return cuda_error_text(error); }
