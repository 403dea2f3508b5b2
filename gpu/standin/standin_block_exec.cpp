// How a worker runs a block, and the barriers and warp operations at which
// the block's threads meet.
//
// A worker runs a block's threads in a plain loop on its own stack. The
// first barrier or warp operation, called by thread j, turns the block over
// to fibers: thread j goes on where it is, on the worker's stack, threads
// 0 .. j-1 have already ended, and every later thread i runs on fiber i of
// the worker. Fibers are made once per worker and kept: each runs a loop
// that takes the thread it is given, runs it to its end and then waits for
// the next, so a block costs no stack set-up.
//
// Scheduling is cooperative: a thread runs until it waits at a barrier or
// warp operation, or ends, and then the next thread of the queue runs. When
// no thread can run, every thread waits or has ended: either all wait at
// one barrier, which then opens (all are queued again, in order), or the
// block cannot go on, which is a device fault. After a fault no kernel code
// runs: threads not yet started never start, and each waiting thread is
// resumed only to unwind its stack (an exception out of the operation it
// waits in) up to its fiber's loop, or for thread j up to the worker.
//
// Everything a barrier or warp operation passes through lies in this file,
// so that none of it costs a call into another one; standin_fibers.cpp
// makes the fibers' stacks, standin_block_faults.cpp reports the faults.
#include "gpu/standin/standin_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// The built-in variables of the running kernel thread (cuda_standin.h).
thread_local __attribute__((tls_model("local-exec"))) uint3 threadIdx;
thread_local __attribute__((tls_model("local-exec"))) uint3 blockIdx;
thread_local __attribute__((tls_model("local-exec"))) dim3 blockDim;
thread_local __attribute__((tls_model("local-exec"))) dim3 gridDim;

namespace standin {
namespace {

// The worker's state for the block it runs, kept to this file: here each
// access is a direct one, from another file it would go through a check
// for a dynamic initialiser.
thread_local block_exec *t_exec;              // the worker's, made when first needed
thread_local const standin_kernel *t_kernel;  // the kernel whose block the worker runs
thread_local int t_fibered;                   // that block's threads are fibers
thread_local char *t_shared;                  // dynamic shared memory
thread_local size_t t_shared_capacity;

fiber *fiber_of(block_exec &b, int i) { return i == b.main_thread ? &b.main : b.fibers[(size_t)i]; }

// The lanes a warp operation releases run next, in lane order: a warp runs
// on as far as it can before the next one, as a GPU's warps race ahead of
// each other, so that a barrier missing between warps shows.
void enqueue_lanes_first(block_exec &b, int first, unsigned int lanes, int me) {
  for (int l = 31; l >= 0; l--) {
    if (!(lanes >> l & 1) || first + l == me) continue;
    b.head = b.head == 0 ? b.n - 1 : b.head - 1;
    b.queue[(size_t)b.head] = first + l;
    b.queued++;
  }
}

unsigned int warp_lanes(const block_exec &b, int warp) {
  int count = b.n - warp * 32;
  return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
}

bool same_site(const block_thread &a, const block_thread &b) {
  return a.op == b.op && a.line == b.line && (a.file == b.file || strcmp(a.file, b.file) == 0);
}

// Nothing can run and not every thread has ended: the barrier opens if
// every thread waits at it, else the block is stuck.
void settle(block_exec &b) {
  if (b.faulted) {
    fprintf(stderr, "CUDA stand-in: a block that faulted has threads that do not end\n");
    abort();
  }
  if (b.block_waiting == b.n && b.mismatch < 0) {
    b.released = b.predicates;
    b.predicates = 0;
    b.block_waiting = 0;
    b.first_waiter = -1;
    for (int i = 0; i < b.n; i++) {
      b.threads[(size_t)i].state = T_READY;
      enqueue_thread(b, i);
    }
    return;
  }
  report_stuck(b);
}

// The next thread to run; the thread on the worker's stack once all ended.
int pick_next(block_exec &b) {
  for (;;) {
    while (b.queued > 0) {
      int i = b.queue[(size_t)b.head];
      if (++b.head == b.n) b.head = 0;
      b.queued--;
      if (b.threads[(size_t)i].state != T_DONE) return i;  // else never started
    }
    if (b.done == b.n) return b.main_thread;
    settle(b);
  }
}

// Lets the next thread run; returns when thread `me` runs again (at once
// when it is the next).
void run_next(block_exec &b, int me) {
  int next = pick_next(b);
  if (next == me) return;
  b.current = next;
  threadIdx = b.threads[(size_t)next].index;
  switch_fiber(b, fiber_of(b, me), fiber_of(b, next));
}

// __activemask() gives the lanes of the warp that call it together: those
// waiting in it are answered once no lane of their warp can run any more
// (each waits somewhere or has ended), each with the lanes at the same
// call. True when that answered `me`, which then runs on.
bool settle_activemask(block_exec &b, int warp, int me) {
  int first = warp * 32;
  int count = b.n - first < 32 ? b.n - first : 32;
  block_thread *lanes = &b.threads[(size_t)first];
  for (int l = 0; l < count; l++) {
    if (lanes[l].state == T_NEW || lanes[l].state == T_READY) return false;
  }
  unsigned int pending = 0;
  for (int l = 0; l < count; l++) {
    if (lanes[l].state == T_WARP_WAIT && lanes[l].op == STANDIN_ACTIVEMASK) pending |= 1u << l;
  }
  bool answered_me = false;
  while (pending != 0) {
    const block_thread &leader = lanes[__builtin_ctz(pending)];
    unsigned int group = 0;
    for (int l = 0; l < count; l++) {
      if ((pending >> l & 1) && same_site(lanes[l], leader)) group |= 1u << l;
    }
    for (int l = 0; l < count; l++) {
      if (!(group >> l & 1)) continue;
      lanes[l].result = group;
      lanes[l].state = T_READY;
      if (first + l == me) answered_me = true;
    }
    enqueue_lanes_first(b, first, group, me);
    pending &= ~group;
    b.warp_waiting[(size_t)warp] &= ~group;
  }
  b.warp_activemask[(size_t)warp] = 0;
  return answered_me;
}

void thread_finished(block_exec &b, int me) {
  b.threads[(size_t)me].state = T_DONE;
  b.done++;
  int warp = me >> 5;
  if (b.warp_activemask[(size_t)warp] > 0) settle_activemask(b, warp, me);
  run_next(b, me);
}

}  // namespace

// A fiber's whole life: run the thread it is given, then wait for the next.
[[noreturn]] void fiber_main(void) {
  block_exec &b = *t_exec;
  asan_arrive(nullptr, b.switched_from);
  b.fibers[(size_t)b.current]->ran = true;
  for (;;) {
    int me = b.current;
    try {
      b.kernel->run_thread(b.kernel);
    } catch (const thread_abort &) {
    }
    thread_finished(b, me);
  }
}

namespace {

// Called by the first barrier or warp operation of a block, on the worker's
// stack, in the thread that is running: turns the block's threads into
// fibers. Never inlined: it runs once per block, and inside sync_entry it
// would keep sync_entry's few tests from being inlined into every barrier.
__attribute__((noinline)) void enter_fibers(void) {
  if (t_exec == nullptr) t_exec = new block_exec;
  block_exec &b = *t_exec;
  const dim3 dim = blockDim;
  int n = (int)(dim.x * dim.y * dim.z);
  int me = (int)(threadIdx.x + dim.x * (threadIdx.y + dim.y * threadIdx.z));
  if (!add_fibers(b, n)) {
    char message[128];
    snprintf(message, sizeof message, "no memory for the stacks of a block of %d threads", n);
    device_fault(cudaErrorLaunchOutOfResources, message);
    throw thread_abort();
  }
  int warps = (n + 31) / 32;
  if ((int)b.threads.size() < n) {
    b.threads.resize((size_t)n);
    b.queue.resize((size_t)n);
  }
  if ((int)b.warp_waiting.size() < warps) {
    b.warp_waiting.resize((size_t)warps);
    b.warp_activemask.resize((size_t)warps);
  }
  b.kernel = t_kernel;
  b.dim = dim;
  b.n = n;
  b.head = 0;
  b.queued = 0;
  uint3 index{0, 0, 0};
  for (int i = 0; i < n; i++) {
    block_thread &t = b.threads[(size_t)i];
    t.index = index;
    if (++index.x == dim.x) {
      index.x = 0;
      if (++index.y == dim.y) {
        index.y = 0;
        index.z++;
      }
    }
    t.state = i < me ? T_DONE : i == me ? T_READY : T_NEW;
    if (i > me) enqueue_thread(b, i);
  }
  for (int w = 0; w < warps; w++) {
    b.warp_waiting[(size_t)w] = 0;
    b.warp_activemask[(size_t)w] = 0;
  }
  b.done = me;
  b.block_waiting = 0;
  b.first_waiter = -1;
  b.mismatch = -1;
  b.predicates = 0;
  b.faulted = false;
  b.main_thread = me;
  b.current = me;
  lend_tsan_fibers(b);
  t_fibered = 1;
}

// Back on the worker's stack once its own thread has ended: waits for the
// block's other threads.
void finish_fibered_block(void) {
  block_exec &b = *t_exec;
  thread_finished(b, b.main_thread);
  t_fibered = 0;
  return_tsan_fibers(b);
  check_fiber_stacks(b);
}

block_exec &sync_entry(void) {
  if (t_kernel == nullptr) {
    fprintf(stderr, "CUDA stand-in: a barrier or warp operation outside a kernel\n");
    abort();
  }
  if (!t_fibered) enter_fibers();
  block_exec &b = *t_exec;
  if (b.faulted) throw thread_abort();
  return b;
}

// Completes the warp operation that thread `me` has just joined if every
// lane its mask names waits at it (the same operation with the same mask);
// then each of them gets its result and all but `me` are queued.
bool complete_warp_op(block_exec &b, int warp, int me) {
  const block_thread &t = b.threads[(size_t)me];
  const unsigned int mask = t.mask;
  if ((b.warp_waiting[(size_t)warp] & mask) != mask) return false;
  block_thread *lanes = &b.threads[(size_t)warp * 32];
  unsigned int ballot = 0;
  for (int l = 0; l < 32; l++) {
    if (!(mask >> l & 1)) continue;
    if (lanes[l].op != t.op || lanes[l].mask != mask) return false;
    if (lanes[l].value != 0) ballot |= 1u << l;
  }
  for (int l = 0; l < 32; l++) {
    if (!(mask >> l & 1)) continue;
    block_thread &o = lanes[l];
    switch (o.op) {
      case STANDIN_BALLOT: o.result = ballot; break;
      case STANDIN_ALL: o.result = ballot == mask; break;
      case STANDIN_ANY: o.result = ballot != 0; break;
      case STANDIN_SHFL:
      case STANDIN_SHFL_UP:
      case STANDIN_SHFL_DOWN:
      case STANDIN_SHFL_XOR: {
        // PTX's shfl.sync: lanes are grouped into segments of width, a
        // source outside the segment (or one not in the mask)
        // gives the lane its own value.
        const int segment = 32 - o.width;  // the bits that number the segment
        const int b_lane = o.lane_arg & 31;
        const int last = o.op == STANDIN_SHFL_UP ? 0 : 31;
        const int max_lane = (l & segment) | (last & ~segment & 31);
        int j;
        bool inside;
        if (o.op == STANDIN_SHFL_UP) {
          j = l - b_lane;
          inside = j >= max_lane;
        } else if (o.op == STANDIN_SHFL_DOWN) {
          j = l + b_lane;
          inside = j <= max_lane;
        } else if (o.op == STANDIN_SHFL_XOR) {
          j = l ^ b_lane;
          inside = j <= max_lane;
        } else {
          j = (l & segment) | (b_lane & ~segment & 31);
          inside = j <= max_lane;
        }
        o.result = inside && (mask >> j & 1) ? lanes[j].value : o.value;
        break;
      }
      default: o.result = 0; break;
    }
  }
  b.warp_waiting[(size_t)warp] &= ~mask;
  for (int l = 0; l < 32; l++) {
    if (mask >> l & 1) lanes[l].state = T_READY;
  }
  enqueue_lanes_first(b, warp * 32, mask, me);
  return true;
}

void prepare_dynamic_shared(size_t bytes) {
  if (bytes > t_shared_capacity) {
    if (t_shared != nullptr) asan_unpoison(t_shared, t_shared_capacity);
    // C++17's aligned new, as not every C library has aligned_alloc (the
    // one Windows programs of mingw-w64 link has not).
    ::operator delete(t_shared, std::align_val_t(256));
    t_shared_capacity = (bytes + 255) & ~(size_t)255;
    t_shared =
        static_cast<char *>(::operator new(t_shared_capacity, std::align_val_t(256), std::nothrow));
    if (t_shared == nullptr) {
      fprintf(stderr, "CUDA stand-in: no memory for %zu bytes of shared memory\n", bytes);
      abort();
    }
  }
  // Under ASan, what the launch did not ask for is out of bounds, as on a
  // GPU.
  if (t_shared != nullptr) {
    asan_unpoison(t_shared, bytes);
    asan_poison(t_shared + bytes, t_shared_capacity - bytes);
  }
}

void run_block(launch_job *job, uint64_t index) {
  // After a device fault no block runs, as the GPU would have stopped.
  if (state().sticky_error.load(std::memory_order_relaxed) == cudaSuccess) {
    gridDim = job->grid;
    blockDim = job->block;
    uint64_t per_layer = (uint64_t)job->grid.x * job->grid.y;
    blockIdx = uint3{(unsigned int)(index % job->grid.x),
                     (unsigned int)((index / job->grid.x) % job->grid.y),
                     (unsigned int)(index / per_layer)};
    prepare_dynamic_shared(job->shared_bytes);
    t_kernel = job->kernel;
    t_fibered = 0;
    try {
      job->kernel->run_block(job->kernel, &t_fibered);
    } catch (const thread_abort &) {
    }
    if (t_fibered) finish_fibered_block();
    t_kernel = nullptr;
  }
}

}  // namespace

void run_blocks(launch_job *job) {
  // Blocks are taken a few at a time: the counter's cache line moves
  // between the workers at each take, which for blocks of microseconds on
  // many workers costs more than the blocks a worker may be left holding at
  // the launch's end. A sixteenth of a fair share per take keeps that end
  // short.
  const uint64_t share = job->total_blocks / ((uint64_t)state().config.workers * 16);
  const uint64_t take = share < 1 ? 1 : share > 64 ? 64 : share;
  uint64_t ran = 0;
  for (;;) {
    const uint64_t first = job->next_block.fetch_add(take);
    if (first >= job->total_blocks) break;
    const uint64_t end = first + take < job->total_blocks ? first + take : job->total_blocks;
    for (uint64_t index = first; index < end; index++) run_block(job, index);
    ran += end - first;
  }
  // The worker that completes the count wakes the launch's waiter.
  if (ran > 0 && job->done_blocks.fetch_add(ran) + ran == job->total_blocks) {
    std::lock_guard<std::mutex> lock(job->m);
    job->finished.notify_all();
  }
}

}  // namespace standin

using namespace standin;

int standin_block_sync(int op, int predicate, const char *file, int line) {
  block_exec &b = sync_entry();
  int me = b.current;
  block_thread &t = b.threads[(size_t)me];
  t.state = T_BLOCK_WAIT;
  t.op = (unsigned char)op;
  t.file = file;
  t.line = line;
  if (b.block_waiting++ == 0)
    b.first_waiter = me;
  else if (b.mismatch < 0 && !same_site(b.threads[(size_t)b.first_waiter], t))
    b.mismatch = me;
  if (predicate) b.predicates++;
  int warp = me >> 5;
  if (b.warp_activemask[(size_t)warp] > 0) settle_activemask(b, warp, me);
  run_next(b, me);
  if (b.faulted) throw thread_abort();
  switch (op) {
    case STANDIN_SYNCTHREADS_COUNT: return b.released;
    case STANDIN_SYNCTHREADS_AND: return b.released == b.n;
    case STANDIN_SYNCTHREADS_OR: return b.released != 0;
  }
  return 0;
}

uint64_t standin_warp_sync(int op, unsigned int mask, uint64_t value, int lane_arg, int width,
                           const char *file, int line) {
  block_exec &b = sync_entry();
  int me = b.current;
  int warp = me >> 5;
  unsigned int lane_bit = 1u << (me & 31);
  block_thread &t = b.threads[(size_t)me];
  t.op = (unsigned char)op;
  t.file = file;
  t.line = line;
  t.value = value;
  t.lane_arg = lane_arg;
  t.width = width;
  if (op == STANDIN_ACTIVEMASK) {
    t.mask = 0;
    t.state = T_WARP_WAIT;
    b.warp_waiting[(size_t)warp] |= lane_bit;
    b.warp_activemask[(size_t)warp]++;
    if (!settle_activemask(b, warp, me)) run_next(b, me);
  } else {
    if (!(mask & lane_bit)) {
      fault_here(b, "calls %s with mask 0x%08x, which leaves out its own lane, at %s:%d",
                 warp_op_names[op], mask, file, line);
    }
    const bool shuffle = op >= STANDIN_SHFL && op <= STANDIN_SHFL_XOR;
    if (shuffle && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
      fault_here(b, "calls %s with width %d, not a power of two up to 32, at %s:%d",
                 warp_op_names[op], width, file, line);
    }
    // Lanes past the end of the block do not exist and are left out.
    t.mask = mask & warp_lanes(b, warp);
    t.state = T_WARP_WAIT;
    b.warp_waiting[(size_t)warp] |= lane_bit;
    if (!complete_warp_op(b, warp, me)) {
      if (b.warp_activemask[(size_t)warp] > 0) settle_activemask(b, warp, me);
      run_next(b, me);
    }
  }
  if (b.faulted) throw thread_abort();
  return t.result;
}

void *standin_dynamic_shared(void) { return t_shared; }
