// Events: what a record captures of the streams' work, and the calls that
// create, record, query, wait for and destroy events.
#include "gpu/standin/standin_internal.h"

struct CUevent_st {
  // Under state().m; empty: never recorded, or nothing to wait for.
  standin::capture captured;
};

namespace standin {

bool capture_done(const capture &c) {
  for (const capture_point &p : c) {
    if (p.completed->load() < p.target) return false;
  }
  return true;
}

namespace {

// The work issued to the stream so far, left out when it is done already
// (the completed count only grows), so that an idle stream costs a capture
// nothing.
void capture_stream(capture &c, standin_stream *stream) {
  uint64_t target = stream->issued.load();
  if (stream->completed->load() < target) c.push_back(capture_point{stream->completed, target});
}

// What remains of a capture.
capture pending(const capture &c) {
  capture left;
  for (const capture_point &p : c) {
    if (p.completed->load() < p.target) left.push_back(p);
  }
  return left;
}

}  // namespace
}  // namespace standin

using namespace standin;

cudaError_t cudaEventCreate(cudaEvent_t *event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (event == nullptr || (flags & ~(unsigned int)cudaEventDisableTiming) != 0)
    return record(cudaErrorInvalidValue);
  standin_event *e = new standin_event;
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.events.insert(e);
  *event = e;
  return cudaSuccess;
}

// The capture is taken under the state's lock, which also keeps the list of
// streams still while the null stream's record goes through it.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.events.count(event) == 0 || (stream != nullptr && !listed_stream(s, stream)))
    return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  capture c;
  if (stream == nullptr) {
    // The legacy default stream: its record waits for every stream.
    for (standin_stream *x : s.streams) capture_stream(c, x);
  } else {
    capture_stream(c, stream);
  }
  // Work on another stream waits for the null stream's earlier work, and so
  // does the record, which is an operation of that stream on a GPU.
  if (s.null_stream != nullptr) capture_stream(c, s.null_stream);
  event->captured = std::move(c);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.events.count(event) == 0) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  return capture_done(event->captured) ? cudaSuccess : cudaErrorNotReady;
}

// Waits for what the event has captured when the call is made: a later
// record does not move the goal, and the event may be destroyed meanwhile.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  runtime_state &s = state();
  capture c;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.events.count(event) == 0) return record(cudaErrorInvalidResourceHandle);
    c = pending(event->captured);
  }
  if (!c.empty()) {
    std::unique_lock<std::mutex> lock(s.sync_m);
    s.op_finished.wait(lock, [&c] { return capture_done(c); });
  }
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  // The wait for a piece of work is a synchronisation like the device's.
  if (injected_fault(FAULT_SYNCHRONIZE)) return record(cudaErrorLaunchFailure);
  return cudaSuccess;
}

// An event whose work is still running may go: the captures belong to the
// event alone, and a stream that waits for it holds a copy.
cudaError_t cudaEventDestroy(cudaEvent_t event) {
  runtime_state &s = state();
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.events.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

// The stream's thread itself waits, at an operation queued now, so that
// the host goes on at once and only the stream's later work is held.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  runtime_state &s = state();
  capture c;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.events.count(event) == 0 || (stream != nullptr && !listed_stream(s, stream)))
      return record(cudaErrorInvalidResourceHandle);
    c = pending(event->captured);
  }
  if (flags != 0) return record(cudaErrorInvalidValue);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (c.empty()) return cudaSuccess;  // nothing left to wait for
  stream_op op{stream_op::WAIT, nullptr, nullptr, 0, 0, nullptr};
  op.wait = new capture(std::move(c));
  enqueue(resolve(stream), op);
  return cudaSuccess;
}
