// Events: a record is a marker in the stream's queue (on the null stream,
// after every stream's work so far), a wait a barrier on the marker.
#include "gpu/opencl/opencl_internal.h"

namespace ocl {

namespace {

// The live event's marker, retained (null: nothing to wait for), or false
// for an event that does not exist.
bool event_locked(cudaEvent_t event, cl_event *marker) {
  // The handle is looked up by address before it is dereferenced, so a destroyed event is refused
  // without reading its memory.
  if (event == nullptr || state().events.count(event) == 0) return false;
  *marker = event->event;
  // The caller's own reference keeps the marker valid after the mutex is released, even if another
  // thread records or destroys the event meanwhile. The caller must release it.
  if (*marker != nullptr) clRetainEvent(*marker);
  return true;
}

}  // namespace

}  // namespace ocl

using namespace ocl;

cudaError_t cudaEventCreate(cudaEvent_t *event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
  // Any flag bit besides cudaEventDisableTiming is refused.
  if (event == nullptr || (flags & ~(unsigned int)cudaEventDisableTiming) != 0) {
    return record(cudaErrorInvalidValue);
  }
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  CUevent_st *created = new CUevent_st{nullptr, nullptr};
  s.events.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (event == nullptr || s.events.count(event) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  if (q == nullptr) return record(cudaErrorInvalidResourceHandle);
  marker_command marker;
  cl_event done = nullptr;
  cudaError_t e = submit_locked(ctx, q, marker, {}, &done);
  // The old marker is replaced only after a successful submission, so a failed record leaves the
  // event as it was.
  if (e != cudaSuccess) return record(e);
  if (event->event != nullptr) clReleaseEvent(event->event);
  // The event takes over the reference that submit_locked returned.
  event->event = done;
  event->ctx = ctx;
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (sticky() != cudaSuccess) return sticky();
  cl_event marker = nullptr;
  {
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (!event_locked(event, &marker)) return record(cudaErrorInvalidResourceHandle);
  }
  // An event never recorded counts as complete.
  if (marker == nullptr) return cudaSuccess;
  cl_int status = CL_COMPLETE;
  cl_int rc =
      clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
  clReleaseEvent(marker);
  if (rc != CL_SUCCESS) return record(error_from_cl(rc));
  // A negative status means the command failed. The error becomes sticky, so later calls that
  // check it fail too, until a reset. CL_OUT_OF_RESOURCES (-5) stays
  // cudaErrorLaunchOutOfResources, while CL_INVALID_VALUE (-30) becomes cudaErrorLaunchFailure.
  if (status < 0) {
    set_sticky(error_from_status(status));
    return record(error_from_status(status));
  }
  // Queued, submitted and running are the positive states 3, 2 and 1, and all mean not ready.
  return status == CL_COMPLETE ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (sticky() != cudaSuccess) return sticky();
  std::vector<cl_event> wait;
  {
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    cl_event marker = nullptr;
    if (!event_locked(event, &marker)) return record(cudaErrorInvalidResourceHandle);
    if (marker != nullptr) wait.push_back(marker);
  }
  return record(wait_and_release(wait));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Erasing doubles as the check: a second destroy finds nothing and fails.
  if (event == nullptr || s.events.erase(event) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  // OpenCL keeps the marker alive for commands already waiting on it, so destroying an event does
  // not disturb them.
  if (event->event != nullptr) clReleaseEvent(event->event);
  delete event;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != 0) return record(cudaErrorInvalidValue);
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  cl_event marker = nullptr;
  if (!event_locked(event, &marker)) return record(cudaErrorInvalidResourceHandle);
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  cudaError_t e = cudaSuccess;
  // OpenCL accepts only events of the queue's own context in a wait list, so an event recorded on
  // another device is refused.
  if (q == nullptr || (marker != nullptr && event->ctx != ctx)) {
    e = cudaErrorInvalidResourceHandle;
  } else if (marker != nullptr) {
    barrier_command barrier;
    // The barrier holds back the stream's later commands, not the calling thread.
    e = submit_locked(ctx, q, barrier, {marker}, nullptr);
  }
  // Drops the reference from event_locked on success and failure alike.
  if (marker != nullptr) clReleaseEvent(marker);
  return record(e);
}
