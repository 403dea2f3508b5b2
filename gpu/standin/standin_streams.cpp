// Streams: the thread of each, which runs the stream's operations in the
// order issued, the null stream that waits for the others, and the calls
// that create, query, synchronise and destroy streams.
#include "gpu/standin/standin_internal.h"

#include <string.h>

namespace standin {
namespace {

// Body of a stream's thread. It copies the front operation, runs it with stream->m released so
// that the host can go on enqueueing, and removes it afterwards; as no other code pops the queue,
// the front is still the same operation then.
void stream_main(standin_stream *stream) {
  for (;;) {
    stream_op op;
    {
      std::unique_lock<std::mutex> lock(stream->m);
      stream->queued.wait(lock, [stream] { return stream->stopping || !stream->ops.empty(); });
      // Reached only when stopping is set, since the wait otherwise ends with an operation queued.
      // A stopping stream thus empties its queue before its thread ends.
      if (stream->ops.empty()) return;
      op = stream->ops.front();
    }
    // After a device fault what was queued is dropped, as the GPU would.
    bool dropped = state().sticky_error.load() != cudaSuccess;
    switch (op.kind) {
      case stream_op::COPY:
        if (!dropped) memcpy(op.dst, op.src, op.bytes);
        break;
      case stream_op::MEMSET:
        if (!dropped) memset(op.dst, op.value, op.bytes);
        break;
      // Called even after a fault, because run_launch also destroys the kernel and frees the job.
      case stream_op::LAUNCH: run_launch(op.job); break;
      case stream_op::WAIT: {
        // Every stream thread announces each operation it completes, so
        // the captured work's end is always announced here.
        runtime_state &s = state();
        {
          std::unique_lock<std::mutex> lock(s.sync_m);
          s.op_finished.wait(lock, [&op] { return capture_done(*op.wait); });
        }
        // The queued operation owns its capture, so it is freed here, once the wait is over.
        delete op.wait;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(stream->m);
      stream->ops.pop_front();
    }
    // Counted only after the operation has run or been dropped, so waiters also get past a faulted
    // stream.
    stream->completed->fetch_add(1);
    runtime_state &s = state();
    // Taking sync_m between the count and the notification keeps a waiter that has just found its
    // condition false from going to sleep after the wake-up has passed.
    std::lock_guard<std::mutex> lock(s.sync_m);
    s.op_finished.notify_all();
  }
}

standin_stream *new_stream(void) {
  standin_stream *stream = new standin_stream;
  stream->thread = std::thread(stream_main, stream);
  return stream;
}

// With 3 operations issued and the third still running, completed is 2 and the stream is busy.
bool stream_idle(standin_stream *stream) {
  return stream->completed->load() == stream->issued.load();
}

// Runs inside waits that hold sync_m and takes s.m, so the lock order is sync_m, then s.m; taking
// sync_m while holding s.m could deadlock.
bool all_streams_idle(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  for (standin_stream *stream : s.streams) {
    if (!stream_idle(stream)) return false;
  }
  return s.null_stream == nullptr || stream_idle(s.null_stream);
}

}  // namespace

void wait_device_idle(void) {
  runtime_state &s = state();
  std::unique_lock<std::mutex> lock(s.sync_m);
  s.op_finished.wait(lock, [] { return all_streams_idle(); });
}

// With state().m held.
bool listed_stream(const runtime_state &s, standin_stream *stream) {
  // Compares pointers without following them, so a handle already destroyed can be asked about.
  for (standin_stream *x : s.streams) {
    if (x == stream) return true;
  }
  return false;
}

bool known_stream(standin_stream *stream) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return listed_stream(s, stream);
}

// The null stream stands for the legacy default stream: work issued to it
// waits until every other stream is idle.
standin_stream *resolve(cudaStream_t stream) {
  if (stream != nullptr) return stream;
  // Blocks the issuing host thread, not the null stream, and comes before s.m is locked, because
  // the wait locks s.m itself.
  wait_device_idle();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.null_stream == nullptr) s.null_stream = new_stream();
  return s.null_stream;
}

void enqueue(standin_stream *stream, const stream_op &op) {
  {
    std::lock_guard<std::mutex> lock(stream->m);
    // Raised before the stream's thread can see the operation, so completed never overtakes
    // issued.
    stream->issued.fetch_add(1);
    stream->ops.push_back(op);
  }
  stream->queued.notify_one();
}

}  // namespace standin

using namespace standin;

cudaError_t cudaStreamCreate(cudaStream_t *stream) {
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_STREAM_CREATE)) return record(cudaErrorMemoryAllocation);
  standin_stream *s = new_stream();
  runtime_state &rs = state();
  std::lock_guard<std::mutex> lock(rs.m);
  rs.streams.push_back(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  runtime_state &rs = state();
  {
    // Once off the list, the stream is refused by known_stream and no longer visited by
    // all_streams_idle, which looks at streams only under this lock.
    std::lock_guard<std::mutex> lock(rs.m);
    bool found = false;
    for (size_t i = 0; i < rs.streams.size(); i++) {
      if (rs.streams[i] == stream) {
        rs.streams.erase(rs.streams.begin() + (long)i);
        found = true;
        break;
      }
    }
    if (!found) return record(cudaErrorInvalidResourceHandle);
  }
  {
    // Set under the lock so that the thread cannot miss it between testing its condition and
    // falling asleep.
    std::lock_guard<std::mutex> lock(stream->m);
    stream->stopping = true;
  }
  stream->queued.notify_one();
  stream->thread.join();  // runs what was queued first
  delete stream;
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_QUERY)) return record(cudaErrorLaunchFailure);
  standin_stream *s = stream != nullptr ? stream : state().null_stream;
  // A null stream not yet created has had no work issued to it.
  if (s == nullptr) return cudaSuccess;
  // Not ready is an answer rather than an error, so it is not recorded as the last one.
  return stream_idle(s) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  standin_stream *s = stream != nullptr ? stream : state().null_stream;
  if (s == nullptr) return cudaSuccess;
  runtime_state &rs = state();
  std::unique_lock<std::mutex> lock(rs.sync_m);
  rs.op_finished.wait(lock, [s] { return stream_idle(s); });
  // Read after the wait, so a fault raised by the awaited work is reported by this call.
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  wait_device_idle();
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_SYNCHRONIZE)) return record(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaThreadSynchronize(void) { return cudaDeviceSynchronize(); }
