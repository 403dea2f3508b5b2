// What the files of the CPU stand-in share, and no one else sees: the
// runtime's state and its errors, the operations a stream runs, the
// launches the workers run, and a block's threads as fibers. Host code and
// kernels see cuda_standin.h only.
//
// Every stream has a thread of its own that runs the stream's operations
// one after the other, in the order issued: copies and memsets itself, and
// for a launch it queues the launch's blocks for the worker pool and waits
// until the last one has run. The pool's workers take blocks from the
// oldest launch that has blocks left, so launches of different streams run
// at the same time as soon as one of them runs out of unstarted blocks, and
// a stream's copy overlaps another stream's kernel. Streams count issued
// and finished operations, which is all a stream query needs; an event is
// no more than a target count on each stream it waits for.
//
// A block runs on one worker. Its threads run one after the other until one
// calls a barrier or a warp operation; then the worker turns the block's
// threads into fibers and switches between them at those operations
// (standin_block_exec.cpp).
#ifndef TOVRIK_STANDIN_INTERNAL_H
#define TOVRIK_STANDIN_INTERNAL_H

#include "gpu/standin/cuda_standin.h"
#include "platform/os_fibers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

// The sanitizers must be told of every switch between stacks: ASan to know
// which stack is live, TSan to keep a call stack and an order of events for
// each fiber. What they are told stands in the helpers further down; in
// the other files these flags only choose sizes and branches.
#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STANDIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STANDIN_TSAN 1
#endif
#endif
#ifndef STANDIN_ASAN
#define STANDIN_ASAN 0
#endif
#ifndef STANDIN_TSAN
#define STANDIN_TSAN 0
#endif
#if STANDIN_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if STANDIN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// The shared memory a block may have: what a device of compute capability
// 2.0 and later gives without opting in to more.
#define SHARED_BYTES_PER_BLOCK ((size_t)48 << 10)

// The stream's and the event's state; their names are the real runtime's
// handle types.
typedef CUstream_st standin_stream;
typedef CUevent_st standin_event;

// The executor's own names, which its files share, stand in a namespace of
// their own, so that none can clash with a name of the program that links
// the stand-in.
namespace standin {

// Operations whose n-th call can be made to fail (TOVRIK_STANDIN_FAIL).
enum fault_op {
  FAULT_SET_DEVICE,
  FAULT_STREAM_CREATE,
  FAULT_HOST_ALLOC,
  FAULT_DEVICE_ALLOC,
  FAULT_LAUNCH,
  FAULT_SYNCHRONIZE,
  FAULT_QUERY,
  FAULT_DROP_COPY,
  FAULT_OPS
};

struct device_config {
  int devices;
  int workers;
  char name[256];
  int multiprocessors;
  int cores_per_multiprocessor;  // 0: as the compute capability has it
  int major, minor;
  int max_threads_per_block;
  int clock_khz;
  int driver_version, runtime_version;
  long fail_from[FAULT_OPS];  // calls fail_from .. fail_to fail; 0: never
  long fail_to[FAULT_OPS];
};

// The settings of the environment (standin_device.cpp): read at the first
// runtime call, and again by standin_reset.
device_config read_config(void);

struct launch_job {
  standin_kernel *kernel;
  dim3 grid, block;
  size_t shared_bytes;  // dynamic shared memory per block
  uint64_t total_blocks;
  // What every worker writes lies on cache lines of its own: on the line of
  // the fields above, which every block reads, each worker's take of a
  // block would cost every other worker a miss, and with blocks of a few
  // microseconds (the native kernels) that halved what each worker did.
  alignas(64) std::atomic<uint64_t> next_block{0};
  // Added to once per worker and launch, with the blocks it ran.
  alignas(64) std::atomic<uint64_t> done_blocks{0};
  alignas(64) std::atomic<int> holders{0};  // workers that may still touch the job
  std::mutex m;
  std::condition_variable finished;
};

// What an event waits for: on each stream, its operations up to the
// target-th issued. A stream's count of completed operations is shared
// with the captures that name it, so that an event recorded on a stream
// stays valid after cudaStreamDestroy has freed the stream.
struct capture_point {
  std::shared_ptr<const std::atomic<uint64_t>> completed;
  uint64_t target;
};
typedef std::vector<capture_point> capture;

// Whether the captured work is done (standin_events.cpp).
bool capture_done(const capture &c);

struct stream_op {
  enum { COPY, MEMSET, LAUNCH, WAIT } kind;
  void *dst;
  const void *src;
  size_t bytes;
  int value;
  launch_job *job;
  capture *wait = nullptr;  // WAIT: runs nothing until this work is done
};

struct worker_pool;  // standin_pool.cpp

struct runtime_state {
  std::mutex m;
  device_config config;
  int current_device = 0;
  long calls[FAULT_OPS] = {0};
  std::atomic<int> last_error{cudaSuccess};
  // A device fault (a kernel's barrier that not all its threads reach):
  // sticky as on a GPU, where it ends the context. From the fault on,
  // every call that needs the device returns it, no further block, copy or
  // launch runs, and only standin_reset clears it.
  std::atomic<int> sticky_error{cudaSuccess};
  char fault_message[512] = "";  // under m
  worker_pool *pool = nullptr;
  std::mutex sync_m;  // guards nothing but the device-wide wait below
  std::condition_variable op_finished;
  std::vector<standin_stream *> streams;
  standin_stream *null_stream = nullptr;
  // The live events and what each has captured, both under m.
  std::unordered_set<standin_event *> events;
  // Every live allocation, as the real runtime keeps them: what a program
  // leaves allocated when it ends is released with the process.
  std::unordered_set<void *> allocations;
};

// The one state of the runtime (standin_state.cpp), made at the first call.
runtime_state &state(void);

// Notes an error as the last one and returns it.
inline cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) state().last_error.store(error);
  return error;
}

// Counts a call of op and tells whether TOVRIK_STANDIN_FAIL makes it fail.
bool injected_fault(fault_op op);

// The device fault, cudaSuccess while there is none.
inline cudaError_t sticky_error(void) { return (cudaError_t)state().sticky_error.load(); }

// Makes code the sticky device fault, unless there is one already.
void device_fault(cudaError_t code, const char *message);

// Streams (standin_streams.cpp). The null stream stands for the legacy
// default stream: resolve waits until every other stream is idle before
// work is issued to it.
void wait_device_idle(void);
bool listed_stream(const runtime_state &s, standin_stream *stream);  // with s.m held
bool known_stream(standin_stream *stream);
standin_stream *resolve(cudaStream_t stream);
void enqueue(standin_stream *stream, const stream_op &op);

// Runs a launch's blocks on the worker pool and destroys it when the last
// has run (standin_pool.cpp).
void run_launch(launch_job *job);

// Runs blocks of a launch on the calling worker until none is left to
// start (standin_block_exec.cpp).
void run_blocks(launch_job *job);

}  // namespace standin

struct CUstream_st {
  std::mutex m;
  std::condition_variable queued;
  std::deque<standin::stream_op> ops;
  std::atomic<uint64_t> issued{0};
  // Shared with the events recorded on the stream (capture_point).
  const std::shared_ptr<std::atomic<uint64_t>> completed =
      std::make_shared<std::atomic<uint64_t>>(0);
  bool stopping = false;
  std::thread thread;
};

namespace standin {

// ---------------------------------------------------------------------------
// A block's threads as fibers (standin_block_exec.cpp schedules them,
// standin_fibers.cpp makes their stacks, standin_block_faults.cpp reports
// the barriers they cannot pass).
// ---------------------------------------------------------------------------

struct thread_abort {};  // unwinds a thread of a block that faulted

// The system's side of a fiber (its stack and how it switches) is the
// platform layer's; what the stand-in adds is what it tells the sanitizers.
struct fiber {
  os_fiber os;  // for the worker's own stack, the worker's thread as a fiber
  void *tsan_fiber = nullptr;
  void *fake_stack = nullptr;  // ASan's, while switched out
  bool ran = false;            // has started at fiber_main since its last restart
  const void *asan_bottom = nullptr;
  size_t asan_bytes = 0;
};

enum thread_state : unsigned char { T_NEW, T_READY, T_BLOCK_WAIT, T_WARP_WAIT, T_DONE };

struct block_thread {
  uint3 index;  // its threadIdx
  unsigned char state;
  unsigned char op;  // what it waits at
  unsigned int mask;
  int lane_arg, width;
  const char *file;
  int line;
  uint64_t value, result;
};

struct block_exec {
  const standin_kernel *kernel = nullptr;
  dim3 dim;
  int n = 0;            // threads of the block
  int main_thread = 0;  // the thread on the worker's own stack
  int current = 0;      // the running thread
  std::vector<block_thread> threads;
  std::vector<fiber *> fibers;  // fibers[i] runs thread i
  std::vector<int> queue;       // threads that can run, a ring of n
  int head = 0, queued = 0;
  std::vector<uint32_t> warp_waiting;    // lanes in T_WARP_WAIT
  std::vector<int> warp_activemask;      // of them, lanes in __activemask()
  int block_waiting = 0, done = 0;       // threads at a barrier; that ended
  int first_waiter = -1, mismatch = -1;  // the first at a barrier; one at another
  int predicates = 0, released = 0;      // true predicates so far; when it opened
  bool faulted = false;
  fiber main;
  fiber *switched_from = nullptr;
};

// The queue is a ring of n slots (no thread is in it twice); it wraps by
// comparison, as a division on every switch would cost more than the rest.
inline void enqueue_thread(block_exec &b, int i) {
  int slot = b.head + b.queued;
  if (slot >= b.n) slot -= b.n;
  b.queue[(size_t)slot] = i;
  b.queued++;
}

// All the stand-in tells the sanitizers; without the sanitizer each helper
// is empty.
#if STANDIN_ASAN
inline void asan_poison(const void *p, size_t bytes) { __asan_poison_memory_region(p, bytes); }
inline void asan_unpoison(const void *p, size_t bytes) { __asan_unpoison_memory_region(p, bytes); }
// Before a switch: the stack that runs next.
inline void asan_leave(fiber *from, const fiber *to) {
  __sanitizer_start_switch_fiber(&from->fake_stack, to->asan_bottom, to->asan_bytes);
}
// After it, on the stack that now runs (fake_stack: what it saved when it
// left, null when it starts): learns the bounds of the stack it came from.
// For the worker's own stack, that is how they become known.
inline void asan_arrive(void *fake_stack, fiber *came_from) {
  __sanitizer_finish_switch_fiber(fake_stack, &came_from->asan_bottom, &came_from->asan_bytes);
}
#else
inline void asan_poison(const void *, size_t) {}
inline void asan_unpoison(const void *, size_t) {}
inline void asan_leave(fiber *, const fiber *) {}
inline void asan_arrive(void *, fiber *) {}
#endif
#if STANDIN_TSAN
inline void tsan_switch(const fiber *to) { __tsan_switch_to_fiber(to->tsan_fiber, 0); }
// The TSan contexts of a block's fibers, held only while the block runs
// (standin_fibers.cpp).
void lend_tsan_fibers(block_exec &b);
void return_tsan_fibers(block_exec &b);
#else
inline void tsan_switch(const fiber *) {}
inline void lend_tsan_fibers(block_exec &) {}
inline void return_tsan_fibers(block_exec &) {}
#endif

inline void switch_fiber(block_exec &b, fiber *from, fiber *to) {
  b.switched_from = from;
  asan_leave(from, to);
  tsan_switch(to);
  os_fiber_switch(&from->os, &to->os);
  asan_arrive(from->fake_stack, b.switched_from);
}

// Where every fiber starts (standin_block_exec.cpp).
[[noreturn]] void fiber_main(void);

// The worker's fibers (standin_fibers.cpp): made up to n once and kept,
// with the worker's thread adopted as the fiber b.main; false when there
// is no memory for them. check_fiber_stacks stops the process when a
// thread of the block has overrun its stack.
bool add_fibers(block_exec &b, int n);
void check_fiber_stacks(const block_exec &b);

// Device faults of a block (standin_block_faults.cpp): the running thread's
// own, which unwinds it at once, and a block whose threads cannot go on.
[[noreturn]] void fault_here(block_exec &b, const char *format, ...);
void report_stuck(block_exec &b);
extern const char *const warp_op_names[];

}  // namespace standin

#endif
