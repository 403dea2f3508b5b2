// Streams: an in-order queue each, the null stream's order against all of
// them, the submission of every command, and the waits for their work.
#include "gpu/opencl/opencl_internal.h"

namespace ocl {

namespace {

// Takes over one reference to the event from the caller and drops the one to the event it
// replaces. A caller that also keeps the event elsewhere must retain it first.
void set_last(CUstream_st *stream, cl_event event) {
  if (stream->last != nullptr) clReleaseEvent(stream->last);
  stream->last = event;
}

cudaError_t status_error(cl_event event) {
  cl_int status = CL_COMPLETE;
  cl_int rc =
      clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  return error_from_status(status);
}

// Whether the events' commands have all completed: cudaErrorNotReady while
// one has not, the error of one that failed.
cudaError_t query_events(const std::vector<cl_event> &events) {
  cudaError_t result = cudaSuccess;
  for (cl_event event : events) {
    cl_int status = CL_COMPLETE;
    cl_int rc =
        clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
    if (rc != CL_SUCCESS) return error_from_cl(rc);
    // A negative status is a command that failed. It is returned at once, even when an earlier
    // event was merely unfinished.
    if (status < 0) {
      set_sticky(error_from_status(status));
      return error_from_status(status);
    }
    // The loop goes on after an unfinished event, since a later one may have failed and the
    // failure takes precedence.
    if (status != CL_COMPLETE) result = cudaErrorNotReady;
  }
  return result;
}

}  // namespace

// Turns a handle into its stream and context. The null handle stands for the current context's
// null stream; an unknown handle gives null.
CUstream_st *stream_locked(cudaStream_t stream, device_context **ctx) {
  runtime_state &s = state();
  if (stream == nullptr) {
    if (current_context_locked(ctx) != cudaSuccess) return nullptr;
    return &(*ctx)->null_stream;
  }
  // The lookup comes before the handle is dereferenced, so one that was destroyed is refused
  // without reading its memory.
  if (s.streams.count(stream) == 0) return nullptr;
  *ctx = stream->ctx;
  return stream;
}

// The last event of each stream, the null stream included, and the orphans left by destroyed
// streams. As queues run in order, a stream's last event stands for all its work.
std::vector<cl_event> all_work_locked(device_context *ctx) {
  std::vector<cl_event> events = ctx->orphans;
  if (ctx->null_stream.last != nullptr) events.push_back(ctx->null_stream.last);
  for (CUstream_st *stream : ctx->streams) {
    if (stream->last != nullptr) events.push_back(stream->last);
  }
  // Each event gets a reference of its own, so the caller may use the list after giving up the
  // lock. The caller must release them all.
  for (cl_event e : events) clRetainEvent(e);
  return events;
}

// Enqueues the command and makes its event the stream's last. A null-stream command first waits
// for all other streams and the orphans, then holds back their later work. A command of another
// stream needs only its extra waits, since barriers already in its queue order it after the null
// stream.
cudaError_t submit_locked(device_context *ctx, CUstream_st *stream, command &cmd,
                          const std::vector<cl_event> &extra, cl_event *done) {
  std::vector<cl_event> waits = extra;
  bool null_stream = stream == &ctx->null_stream;
  if (null_stream) {
    for (CUstream_st *other : ctx->streams) {
      if (other->last != nullptr) waits.push_back(other->last);
    }
    waits.insert(waits.end(), ctx->orphans.begin(), ctx->orphans.end());
  }
  cl_event event = nullptr;
  cl_int rc = cmd.enqueue(stream->queue, (cl_uint)waits.size(),
                          waits.empty() ? nullptr : waits.data(), &event);
  // Nothing has been changed yet: the orphans and the stream's last event are as before.
  if (rc != CL_SUCCESS) return error_from_cl(rc);
  set_last(stream, event);
  // Other queues may wait for this event, and OpenCL requires the queue that holds the command to
  // be flushed for that.
  clFlush(stream->queue);
  if (null_stream) {
    // The command waited for the orphans, so its own event now covers them.
    for (cl_event orphan : ctx->orphans) clReleaseEvent(orphan);
    ctx->orphans.clear();
    // Every stream's later work waits for this command; its event then
    // stands for all of that stream's work so far.
    for (CUstream_st *other : ctx->streams) {
      rc = clEnqueueBarrierWithWaitList(other->queue, 1, &event, nullptr);
      if (rc != CL_SUCCESS) return error_from_cl(rc);
      // One reference for each stream that keeps the event: with three other streams it is held
      // four times, the null stream's included.
      clRetainEvent(event);
      set_last(other, event);
      clFlush(other->queue);
    }
  }
  if (done != nullptr) {
    // The caller's own reference, which it must release.
    clRetainEvent(event);
    *done = event;
  }
  return cudaSuccess;
}

// Waits for every event even after a failure and returns the first error. The events are waited
// for singly so that each one's status is read, and the list is left empty.
cudaError_t wait_and_release(std::vector<cl_event> &events) {
  cudaError_t result = cudaSuccess;
  for (cl_event event : events) {
    clWaitForEvents(1, &event);
    cudaError_t e = status_error(event);
    if (e != cudaSuccess && result == cudaSuccess) result = e;
    clReleaseEvent(event);
  }
  events.clear();
  set_sticky(result);
  return result;
}

}  // namespace ocl

using namespace ocl;

cudaError_t cudaStreamCreate(cudaStream_t *stream) {
  if (stream == nullptr) return record(cudaErrorInvalidValue);
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  device_context *ctx = nullptr;
  cudaError_t e = current_context_locked(&ctx);
  if (e != cudaSuccess) return record(e);
  cl_int rc = CL_SUCCESS;
  // No properties means an in-order queue, on which the single last event per stream relies.
  cl_command_queue queue = clCreateCommandQueue(ctx->context, ctx->id, 0, &rc);
  if (rc != CL_SUCCESS) return record(error_from_cl(rc));
  CUstream_st *created = new CUstream_st{ctx, queue, nullptr};
  // The null stream's earlier work comes before anything of the new stream.
  if (ctx->null_stream.last != nullptr) {
    // The barriers of earlier null-stream commands went only to the streams that existed then, so
    // the new queue needs one of its own.
    barrier_command barrier;
    std::vector<cl_event> wait = {ctx->null_stream.last};
    e = submit_locked(ctx, created, barrier, wait, nullptr);
    if (e != cudaSuccess) {
      // The stream is not yet in any list and has no last event, so the queue and the object are
      // all there is to free.
      clReleaseCommandQueue(queue);
      delete created;
      return record(e);
    }
  }
  ctx->streams.push_back(created);
  s.streams.insert(created);
  *stream = created;
  return cudaSuccess;
}

// The queue goes at once; OpenCL finishes the work already in it first.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // The erase both checks the handle and retires it, so a second destroy is refused. The null
  // stream cannot be destroyed.
  if (stream == nullptr || s.streams.erase(stream) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  device_context *ctx = stream->ctx;
  for (size_t i = 0; i < ctx->streams.size(); i++) {
    if (ctx->streams[i] == stream) ctx->streams.erase(ctx->streams.begin() + (long)i);
  }
  // The null stream's next command still waits for this stream's work.
  if (stream->last != nullptr) ctx->orphans.push_back(stream->last);
  clReleaseCommandQueue(stream->queue);
  // The last event is not released here: its reference passed to the orphans, and submit_locked
  // drops it after the next null-stream command.
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (sticky() != cudaSuccess) return sticky();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  device_context *ctx = nullptr;
  CUstream_st *q = stream_locked(stream, &ctx);
  if (q == nullptr) return record(cudaErrorInvalidResourceHandle);
  std::vector<cl_event> events;
  if (stream == nullptr) {
    // The null handle asks about the whole context, not just the null stream's own queue.
    events = all_work_locked(ctx);
  } else if (q->last != nullptr) {
    clRetainEvent(q->last);
    events.push_back(q->last);
  }
  cudaError_t e = query_events(events);
  for (cl_event event : events) clReleaseEvent(event);
  return record(e);
}

// The null stream's synchronisation waits for every stream, as the legacy
// default stream's does.
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (sticky() != cudaSuccess) return sticky();
  std::vector<cl_event> events;
  {
    // The lock is held only to collect the events, so that other threads can submit during the
    // wait. The references taken keep the events valid even if the stream is destroyed meanwhile.
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    device_context *ctx = nullptr;
    CUstream_st *q = stream_locked(stream, &ctx);
    if (q == nullptr) return record(cudaErrorInvalidResourceHandle);
    if (stream == nullptr) {
      events = all_work_locked(ctx);
    } else if (q->last != nullptr) {
      clRetainEvent(q->last);
      events.push_back(q->last);
    }
  }
  return record(wait_and_release(events));
}

// The null stream's synchronisation already covers every stream of the current context and the
// orphans.
cudaError_t cudaDeviceSynchronize(void) { return cudaStreamSynchronize(0); }

cudaError_t cudaThreadSynchronize(void) { return cudaStreamSynchronize(0); }
