// The executor behind the CPU stand-in.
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
// threads into fibers and switches between them at those operations (see
// "Blocks whose threads meet" below).
#include "gpu/standin/cuda_standin.h"

#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
// each fiber.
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

// Fibers switch by a few instructions of our own on x86-64; elsewhere (or
// built with TOVRIK_STANDIN_UCONTEXT) by swapcontext, which also saves the
// signal mask with a system call on every switch.
#if defined(__x86_64__) && !defined(TOVRIK_STANDIN_UCONTEXT)
#define STANDIN_UCONTEXT 0
#else
#define STANDIN_UCONTEXT 1
#include <ucontext.h>
#endif

// The shared memory a block may have: what a device of compute capability
// 2.0 and later gives without opting in to more.
#define SHARED_BYTES_PER_BLOCK ((size_t)48 << 10)

// The stream's and the event's state; their names are the real runtime's
// handle types.
typedef CUstream_st standin_stream;
typedef CUevent_st standin_event;

thread_local __attribute__((tls_model("local-exec"))) uint3 threadIdx;
thread_local __attribute__((tls_model("local-exec"))) uint3 blockIdx;
thread_local __attribute__((tls_model("local-exec"))) dim3 blockDim;
thread_local __attribute__((tls_model("local-exec"))) dim3 gridDim;

namespace {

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
const char *const fault_names[FAULT_OPS] = {"setdevice", "streamcreate", "hostalloc", "malloc",
                                            "launch",    "synchronize",  "query",     "dropcopy"};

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

int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  if (v == NULL || *v == '\0') return fallback;
  char *end;
  long x = strtol(v, &end, 10);
  return *end == '\0' ? (int)x : fallback;
}

bool env_given(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0';
}

// The value of the first /proc/cpuinfo line "<key> : value", without the
// white space around it and with runs of blanks squeezed to one (some
// processors pad their model names); 0 when there is none.
int cpuinfo_value(const char *key, char *value, size_t size) {
  FILE *f = fopen("/proc/cpuinfo", "r");
  if (f == NULL) return 0;
  char line[512];
  size_t key_length = strlen(key);
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    const char *colon = strchr(line, ':');
    if (colon == NULL || strncmp(line, key, key_length) != 0) continue;
    const char *p = line + key_length;
    while (p < colon && (*p == ' ' || *p == '\t')) p++;
    if (p != colon) continue;  // a longer key that starts with this one
    size_t n = 0;
    for (p = colon + 1; *p != '\0' && *p != '\n' && n + 1 < size; p++) {
      bool blank = *p == ' ' || *p == '\t';
      if (blank && (n == 0 || value[n - 1] == ' ')) continue;
      value[n++] = blank ? ' ' : *p;
    }
    while (n > 0 && value[n - 1] == ' ') n--;
    value[n] = '\0';
    found = n > 0;
  }
  fclose(f);
  return found;
}

// The processor's rated top clock where cpufreq tells it, else the clock
// /proc/cpuinfo saw last (virtual machines often have no cpufreq); 0 when
// neither says, as an unknown clock is better reported as none than as an
// invented one.
int cpu_clock_khz(void) {
  FILE *f = fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r");
  long khz = 0;
  if (f != NULL) {
    if (fscanf(f, "%ld", &khz) != 1) khz = 0;
    fclose(f);
  }
  if (khz > 0 && khz <= 0x7FFFFFFF) return (int)khz;
  char mhz[64];
  if (cpuinfo_value("cpu MHz", mhz, sizeof mhz)) {
    double v = atof(mhz);
    if (v > 0 && v < 2e6) return (int)(v * 1000);
  }
  return 0;
}

// The cores this process may run on (taskset, container limits), not merely
// those the machine has.
long usable_cores(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

device_config read_config(void) {
  device_config c;
  long cores = usable_cores();
  // One core is left to the host thread's sieve; at least two workers, so
  // that launches of two streams can always run side by side.
  int default_workers = cores > 3 ? (int)cores - 1 : 2;
  c.devices = env_int("TOVRIK_STANDIN_DEVICES", 1);
  c.workers = env_int("TOVRIK_STANDIN_WORKERS", default_workers);
  if (c.workers < 1) c.workers = 1;
  // By default the stand-in reports what runs the kernels: this processor,
  // with each worker thread a multiprocessor of one core, as it runs a
  // block's threads one after the other. Given a multiprocessor count or a
  // compute capability, it plays a GPU of that shape instead, whose shader
  // cores follow the compute capability, as a real device's do.
  if (env_given("TOVRIK_STANDIN_MULTIPROCESSORS") || env_given("TOVRIK_STANDIN_CC")) {
    snprintf(c.name, sizeof c.name, "CPU stand-in");
    c.cores_per_multiprocessor = 0;
  } else {
    if (!cpuinfo_value("model name", c.name, sizeof c.name)) snprintf(c.name, sizeof c.name, "CPU");
    c.cores_per_multiprocessor = 1;
  }
  c.multiprocessors = env_int("TOVRIK_STANDIN_MULTIPROCESSORS", c.workers);
  c.major = 2;
  c.minor = 0;
  const char *cc = getenv("TOVRIK_STANDIN_CC");
  if (cc != NULL && sscanf(cc, "%d.%d", &c.major, &c.minor) != 2) {
    c.major = 2;
    c.minor = 0;
  }
  c.max_threads_per_block = env_int("TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK", 1024);
  c.clock_khz = env_int("TOVRIK_STANDIN_CLOCK_KHZ", -1);
  if (c.clock_khz < 0) c.clock_khz = cpu_clock_khz();
  c.driver_version = env_int("TOVRIK_STANDIN_DRIVER_VERSION", 4000);
  c.runtime_version = env_int("TOVRIK_STANDIN_RUNTIME_VERSION", 4000);
  for (int i = 0; i < FAULT_OPS; i++) c.fail_from[i] = c.fail_to[i] = 0;
  // "op:n[-m][,op:n[-m]...]": the n-th call (counted from 1) of op fails, or
  // calls n to m.
  const char *faults = getenv("TOVRIK_STANDIN_FAIL");
  while (faults != NULL && *faults != '\0') {
    for (int i = 0; i < FAULT_OPS; i++) {
      size_t len = strlen(fault_names[i]);
      if (strncmp(faults, fault_names[i], len) == 0 && faults[len] == ':') {
        char *end;
        c.fail_from[i] = c.fail_to[i] = strtol(faults + len + 1, &end, 10);
        if (*end == '-') c.fail_to[i] = strtol(end + 1, NULL, 10);
      }
    }
    faults = strchr(faults, ',');
    if (faults != NULL) faults++;
  }
  return c;
}

struct launch_job {
  standin_kernel *kernel;
  dim3 grid, block;
  size_t shared_bytes;  // dynamic shared memory per block
  uint64_t total_blocks;
  std::atomic<uint64_t> next_block{0};
  std::atomic<uint64_t> done_blocks{0};
  std::atomic<int> holders{0};  // workers that may still touch the job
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

bool capture_done(const capture &c) {
  for (const capture_point &p : c) {
    if (p.completed->load() < p.target) return false;
  }
  return true;
}

struct stream_op {
  enum { COPY, MEMSET, LAUNCH, WAIT } kind;
  void *dst;
  const void *src;
  size_t bytes;
  int value;
  launch_job *job;
  capture *wait = nullptr;  // WAIT: runs nothing until this work is done
};

struct worker_pool {
  std::mutex m;
  std::condition_variable work;
  std::deque<launch_job *> jobs;
  std::vector<std::thread> threads;
};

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

runtime_state &state(void) {
  // Never destroyed: worker and stream threads may still wait on it while
  // the process exits.
  static runtime_state *s = [] {
    runtime_state *r = new runtime_state;
    r->config = read_config();
    return r;
  }();
  return *s;
}

cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) state().last_error.store(error);
  return error;
}

bool injected_fault(fault_op op) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  long n = ++s.calls[op];
  return s.config.fail_from[op] != 0 && n >= s.config.fail_from[op] && n <= s.config.fail_to[op];
}

cudaError_t sticky_error(void) { return (cudaError_t)state().sticky_error.load(); }

// Records the first device fault since the last reset and prints its
// report: whoever wrote the kernel needs to know which barrier it was.
void device_fault(cudaError_t code, const char *message) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky_error.load() != cudaSuccess) return;
  snprintf(s.fault_message, sizeof s.fault_message, "%s", message);
  s.sticky_error.store(code);
  fprintf(stderr, "CUDA stand-in: %s: %s\n", cudaGetErrorString(code), message);
}

// ---------------------------------------------------------------------------
// Blocks whose threads meet.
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
// ---------------------------------------------------------------------------

// A kernel thread's stack. Device code keeps small frames (a GPU gives a
// thread 1 KiB by default); the sanitizers' frames are several times
// larger. Below each stack lies a guard area: poisoned under ASan, else
// ending in a pattern that is checked when the block ends, as guard pages
// for every thread of every worker would cost two memory mappings each.
#if STANDIN_ASAN || STANDIN_TSAN
#define FIBER_STACK_BYTES ((size_t)256 << 10)
#else
#define FIBER_STACK_BYTES ((size_t)64 << 10)
#endif
#define FIBER_GUARD_BYTES ((size_t)4096)
#define FIBER_CANARY_WORDS 32
#define FIBER_CANARY 0x6b63617473206f4eull
#define FIBERS_PER_CHUNK 64

struct thread_abort {};  // unwinds a thread of a block that faulted

struct fiber {
  void *sp = nullptr;  // while switched out
#if STANDIN_UCONTEXT
  ucontext_t context;
#endif
  char *stack = nullptr;  // lowest byte; null for the worker's own stack
  size_t colour = 0;      // bytes left unused at the top (see add_fibers)
  void *tsan_fiber = nullptr;
  void *fake_stack = nullptr;  // ASan's, while switched out
  bool ran = false;            // has started at fiber_main since its last restart
  const void *asan_bottom = nullptr;
  size_t asan_bytes = 0;
};

#if !STANDIN_UCONTEXT
// Saves the running fiber's callee-saved registers on its stack and its
// stack pointer in *save, loads the stack pointer `load` of another fiber,
// whose registers lie on its stack in the same order, and returns into it.
// Nothing else needs saving: the other registers do not survive a call
// anyway, and no fiber changes the floating-point control words, the only
// other state the ABI keeps across calls.
__attribute__((naked, noinline)) void switch_stacks(void ** /*save*/, void * /*load*/) {
  __asm__(
      "pushq %rbp\n\t"
      "pushq %rbx\n\t"
      "pushq %r12\n\t"
      "pushq %r13\n\t"
      "pushq %r14\n\t"
      "pushq %r15\n\t"
      "movq %rsp, (%rdi)\n\t"
      "movq %rsi, %rsp\n\t"
      "popq %r15\n\t"
      "popq %r14\n\t"
      "popq %r13\n\t"
      "popq %r12\n\t"
      "popq %rbx\n\t"
      "popq %rbp\n\t"
      "ret\n\t");
}
#endif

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

thread_local block_exec *t_exec;              // the worker's, made when first needed
thread_local const standin_kernel *t_kernel;  // the kernel whose block the worker runs
thread_local int t_fibered;                   // that block's threads are fibers
thread_local char *t_shared;                  // dynamic shared memory
thread_local size_t t_shared_capacity;

const char *const block_op_names[] = {"__syncthreads()", "__syncthreads_count()",
                                      "__syncthreads_and()", "__syncthreads_or()"};
const char *const warp_op_names[] = {"__syncwarp()",       "__ballot_sync()",   "__all_sync()",
                                     "__any_sync()",       "__shfl_sync()",     "__shfl_up_sync()",
                                     "__shfl_down_sync()", "__shfl_xor_sync()", "__activemask()"};

// "thread (x,y,z)" and what it does, for the fault report.
void describe_thread(const block_exec &b, int i, char *out, size_t size) {
  const block_thread &s = b.threads[(size_t)i];
  int n = snprintf(out, size, "thread (%u,%u,%u) ", s.index.x, s.index.y, s.index.z);
  if (n < 0 || (size_t)n >= size) return;
  out += n;
  size -= (size_t)n;
  if (s.state == T_DONE) {
    snprintf(out, size, "has exited");
  } else if (s.state == T_BLOCK_WAIT) {
    snprintf(out, size, "waits at %s at %s:%d", block_op_names[s.op], s.file, s.line);
  } else if (s.state == T_WARP_WAIT && s.op == STANDIN_ACTIVEMASK) {
    snprintf(out, size, "waits at %s at %s:%d", warp_op_names[s.op], s.file, s.line);
  } else if (s.state == T_WARP_WAIT) {
    snprintf(out, size, "waits at %s with mask 0x%08x at %s:%d", warp_op_names[s.op], s.mask,
             s.file, s.line);
  } else {
    snprintf(out, size, "runs");
  }
}

fiber *fiber_of(block_exec &b, int i) { return i == b.main_thread ? &b.main : b.fibers[(size_t)i]; }

// The queue is a ring of n slots (no thread is in it twice); it wraps by
// comparison, as a division on every switch would cost more than the rest.
void enqueue_thread(block_exec &b, int i) {
  int slot = b.head + b.queued;
  if (slot >= b.n) slot -= b.n;
  b.queue[(size_t)slot] = i;
  b.queued++;
}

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

// The block's first fault: recorded for the device, and every thread that
// waits is resumed to unwind, every thread not started is ended.
void fault(block_exec &b, cudaError_t code, const char *message) {
  if (b.faulted) return;
  b.faulted = true;
  device_fault(code, message);
  for (int i = 0; i < b.n; i++) {
    block_thread &t = b.threads[(size_t)i];
    if (t.state == T_NEW) {
      t.state = T_DONE;
      b.done++;
    } else if (t.state == T_BLOCK_WAIT || t.state == T_WARP_WAIT) {
      t.state = T_READY;
      enqueue_thread(b, i);
    }
  }
}

// A fault the running thread causes by its call: it unwinds at once.
[[noreturn]] void fault_here(block_exec &b, const char *format, ...) {
  char what[256], message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  uint3 t = b.threads[(size_t)b.current].index;
  snprintf(message, sizeof message, "in block (%u,%u,%u), thread (%u,%u,%u) %s", blockIdx.x,
           blockIdx.y, blockIdx.z, t.x, t.y, t.z, what);
  fault(b, cudaErrorIllegalInstruction, message);
  throw thread_abort();
}

// No thread can run and not all have ended, and the barrier cannot open:
// names a thread that waits and one that keeps it waiting.
void report_stuck(block_exec &b) {
  int waiter = -1, culprit = -1;
  for (int i = 0; i < b.n && waiter < 0; i++) {
    const block_thread &t = b.threads[(size_t)i];
    if (t.state != T_WARP_WAIT || t.op == STANDIN_ACTIVEMASK) continue;
    int base = i & ~31;
    for (int lane = 0; lane < 32; lane++) {
      const block_thread &o = b.threads[(size_t)(base + lane)];
      if ((t.mask >> lane & 1) && !(o.state == T_WARP_WAIT && o.op == t.op && o.mask == t.mask)) {
        waiter = i;
        culprit = base + lane;
        break;
      }
    }
  }
  if (waiter < 0) {
    waiter = b.first_waiter;
    culprit = b.mismatch;
    for (int i = 0; i < b.n && culprit < 0; i++) {
      if (b.threads[(size_t)i].state != T_BLOCK_WAIT) culprit = i;
    }
  }
  char a[256] = "", c[256] = "", message[512];
  if (waiter >= 0) describe_thread(b, waiter, a, sizeof a);
  if (culprit >= 0) describe_thread(b, culprit, c, sizeof c);
  snprintf(message, sizeof message, "in block (%u,%u,%u), %s, but %s", blockIdx.x, blockIdx.y,
           blockIdx.z, a, c);
  fault(b, cudaErrorIllegalInstruction, message);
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

void switch_fiber(block_exec &b, fiber *from, fiber *to) {
  b.switched_from = from;
#if STANDIN_ASAN
  __sanitizer_start_switch_fiber(&from->fake_stack, to->asan_bottom, to->asan_bytes);
#endif
#if STANDIN_TSAN
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
#if STANDIN_UCONTEXT
  swapcontext(&from->context, &to->context);
#else
  switch_stacks(&from->sp, to->sp);
#endif
#if STANDIN_ASAN
  // Learns the bounds of the stack it came from: for the worker's own
  // stack, that is how they become known.
  __sanitizer_finish_switch_fiber(from->fake_stack, &b.switched_from->asan_bottom,
                                  &b.switched_from->asan_bytes);
#endif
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

// A fiber's whole life: run the thread it is given, then wait for the next.
[[noreturn]] void fiber_main(void) {
  block_exec &b = *t_exec;
#if STANDIN_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &b.switched_from->asan_bottom,
                                  &b.switched_from->asan_bytes);
#endif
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

uint64_t *fiber_canary(fiber *f) {
  return reinterpret_cast<uint64_t *>(f->stack - FIBER_CANARY_WORDS * sizeof(uint64_t));
}

// Makes the fiber start at fiber_main when it is next switched to.
void restart_fiber(fiber *f) {
#if STANDIN_UCONTEXT
  getcontext(&f->context);
  f->context.uc_stack.ss_sp = f->stack;
  f->context.uc_stack.ss_size = FIBER_STACK_BYTES - f->colour;
  f->context.uc_link = nullptr;
  makecontext(&f->context, fiber_main, 0);
#else
  // The frame switch_stacks pops: six registers (rbp = 0 ends the chain of
  // frames for debuggers), fiber_main as the address to return to, and a
  // null return address for fiber_main, which never returns. The stack
  // pointer is then as right after a call: 8 below a multiple of 16.
  char *top = f->stack + FIBER_STACK_BYTES - f->colour;
  void **sp = reinterpret_cast<void **>(top - 8 * sizeof(void *));
  for (int r = 0; r < 6; r++) sp[r] = nullptr;
  sp[6] = reinterpret_cast<void *>(&fiber_main);
  sp[7] = nullptr;
  f->sp = sp;
#endif
}

#if STANDIN_TSAN
// TSan counts each fiber as a thread and allows only some 8000 at a time,
// fewer than the workers' fibers can be (a worker has as many as its
// largest block has threads). So a block's fibers hold TSan contexts only
// while it runs, taken from a pool for the whole process with a limit: a
// block that would exceed it waits until other workers' blocks have ended.
// A context keeps the record of calls of the fiber that used it last, so
// one whose fiber waits for its next thread (parked) goes only to a fiber
// that waits at that same point, and one that never ran (unused) only to a
// fiber that starts afresh; a fiber that finds no parked context restarts.
#define TSAN_FIBERS_AT_ONCE 4096

struct tsan_pool {
  std::mutex m;
  std::condition_variable returned;
  int lent = 0;  // contexts that running blocks hold or will hold
  int live = 0;  // contexts that exist
  std::vector<void *> parked, unused;
};

tsan_pool &tsan_contexts(void) {
  static tsan_pool *pool = new tsan_pool;
  return *pool;
}

void *pop_context(std::vector<void *> &from) {
  void *context = from.back();
  from.pop_back();
  return context;
}

void lend_tsan_fibers(block_exec &b) {
  const int need = b.n - 1 - b.main_thread;
  tsan_pool &p = tsan_contexts();
  std::unique_lock<std::mutex> lock(p.m);
  p.returned.wait(lock, [&] { return p.lent + need <= TSAN_FIBERS_AT_ONCE; });
  p.lent += need;
  for (int i = b.main_thread + 1; i < b.n; i++) {
    fiber *f = b.fibers[(size_t)i];
    if (f->ran) {
      if (!p.parked.empty()) {
        f->tsan_fiber = pop_context(p.parked);
        continue;
      }
      restart_fiber(f);
      f->ran = false;
    }
    if (!p.unused.empty()) {
      f->tsan_fiber = pop_context(p.unused);
      continue;
    }
    if (p.live >= TSAN_FIBERS_AT_ONCE) {
      // Below the limit a context is pooled: make room.
      __tsan_destroy_fiber(pop_context(p.parked));
      p.live--;
    }
    f->tsan_fiber = __tsan_create_fiber(0);
    p.live++;
  }
}

void return_tsan_fibers(block_exec &b) {
  tsan_pool &p = tsan_contexts();
  {
    std::lock_guard<std::mutex> lock(p.m);
    for (int i = b.main_thread + 1; i < b.n; i++) {
      fiber *f = b.fibers[(size_t)i];
      (f->ran ? p.parked : p.unused).push_back(f->tsan_fiber);
      f->tsan_fiber = nullptr;
    }
    p.lent -= b.n - 1 - b.main_thread;
  }
  p.returned.notify_all();
}
#endif

// Fibers for threads up to n, in chunks of one mapping each, whose pages
// the kernel provides as the stacks first touch them.
bool add_fibers(block_exec &b, int n) {
  while ((int)b.fibers.size() < n) {
    const size_t slot = FIBER_GUARD_BYTES + FIBER_STACK_BYTES;
    void *chunk = mmap(nullptr, slot * FIBERS_PER_CHUNK, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (chunk == MAP_FAILED) return false;
    for (int i = 0; i < FIBERS_PER_CHUNK; i++) {
      fiber *f = new fiber;
      char *guard = static_cast<char *>(chunk) + slot * (size_t)i;
      f->stack = guard + FIBER_GUARD_BYTES;
      // Stacks lie a multiple of the page size apart: started at one top,
      // the hot frames of all fibers (the registers a switch loads first)
      // would share a single set of the first-level cache.
      f->colour = (size_t)(b.fibers.size() % 64) * 64;
      f->asan_bottom = f->stack;
      f->asan_bytes = FIBER_STACK_BYTES;
#if STANDIN_ASAN
      __asan_poison_memory_region(guard, FIBER_GUARD_BYTES);
#else
      for (int w = 0; w < FIBER_CANARY_WORDS; w++) fiber_canary(f)[w] = FIBER_CANARY;
#endif
      restart_fiber(f);
      b.fibers.push_back(f);
    }
  }
  return true;
}

// Called by the first barrier or warp operation of a block, on the worker's
// stack, in the thread that is running: turns the block's threads into
// fibers.
void enter_fibers(void) {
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
#if STANDIN_TSAN
  b.main.tsan_fiber = __tsan_get_current_fiber();
  lend_tsan_fibers(b);
#endif
  t_fibered = 1;
}

// Back on the worker's stack once its own thread has ended: waits for the
// block's other threads.
void finish_fibered_block(void) {
  block_exec &b = *t_exec;
  thread_finished(b, b.main_thread);
  t_fibered = 0;
#if STANDIN_TSAN
  return_tsan_fibers(b);
#endif
#if !STANDIN_ASAN
  for (int i = 0; i < b.n; i++) {
    if (i == b.main_thread) continue;
    const uint64_t *canary = fiber_canary(b.fibers[(size_t)i]);
    for (int w = 0; w < FIBER_CANARY_WORDS; w++) {
      if (canary[w] != FIBER_CANARY) {
        fprintf(stderr, "CUDA stand-in: thread %d of a block overran its stack of %zu KiB\n", i,
                FIBER_STACK_BYTES >> 10);
        abort();
      }
    }
  }
#endif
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
#if STANDIN_ASAN
    if (t_shared != nullptr) __asan_unpoison_memory_region(t_shared, t_shared_capacity);
#endif
    free(t_shared);
    t_shared_capacity = (bytes + 255) & ~(size_t)255;
    t_shared = static_cast<char *>(aligned_alloc(256, t_shared_capacity));
    if (t_shared == nullptr) {
      fprintf(stderr, "CUDA stand-in: no memory for %zu bytes of shared memory\n", bytes);
      abort();
    }
  }
#if STANDIN_ASAN
  // What the launch did not ask for is out of bounds, as on a GPU.
  if (t_shared != nullptr) {
    __asan_unpoison_memory_region(t_shared, bytes);
    __asan_poison_memory_region(t_shared + bytes, t_shared_capacity - bytes);
  }
#endif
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
  if (job->done_blocks.fetch_add(1) + 1 == job->total_blocks) {
    std::lock_guard<std::mutex> lock(job->m);
    job->finished.notify_all();
  }
}

void worker_main(worker_pool *pool) {
  for (;;) {
    launch_job *job = nullptr;
    {
      std::unique_lock<std::mutex> lock(pool->m);
      for (;;) {
        while (!pool->jobs.empty() &&
               pool->jobs.front()->next_block.load() >= pool->jobs.front()->total_blocks) {
          pool->jobs.pop_front();
        }
        if (!pool->jobs.empty()) break;
        pool->work.wait(lock);
      }
      job = pool->jobs.front();
      job->holders.fetch_add(1);
    }
    for (;;) {
      uint64_t index = job->next_block.fetch_add(1);
      if (index >= job->total_blocks) break;
      run_block(job, index);
    }
    job->holders.fetch_sub(1);  // the last access to the job
  }
}

worker_pool *pool(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.pool == nullptr) {
    s.pool = new worker_pool;
    for (int i = 0; i < s.config.workers; i++) {
      s.pool->threads.emplace_back(worker_main, s.pool);
      s.pool->threads.back().detach();
    }
  }
  return s.pool;
}

void run_launch(launch_job *job) {
  if (job->total_blocks > 0) {
    worker_pool *p = pool();
    {
      std::lock_guard<std::mutex> lock(p->m);
      p->jobs.push_back(job);
    }
    p->work.notify_all();
    {
      std::unique_lock<std::mutex> lock(job->m);
      job->finished.wait(lock, [job] { return job->done_blocks.load() == job->total_blocks; });
    }
    // Workers take a job only from the queue and under its lock: once it is
    // out of the queue, only those already holding it can touch it, and
    // they let go right after their last look at the block counter.
    {
      std::lock_guard<std::mutex> lock(p->m);
      for (auto it = p->jobs.begin(); it != p->jobs.end(); ++it) {
        if (*it == job) {
          p->jobs.erase(it);
          break;
        }
      }
    }
    while (job->holders.load() != 0) std::this_thread::yield();
  }
  job->kernel->destroy(job->kernel);
  delete job;
}

}  // namespace

struct CUstream_st {
  std::mutex m;
  std::condition_variable queued;
  std::deque<stream_op> ops;
  std::atomic<uint64_t> issued{0};
  // Shared with the events recorded on the stream (capture_point).
  const std::shared_ptr<std::atomic<uint64_t>> completed =
      std::make_shared<std::atomic<uint64_t>>(0);
  bool stopping = false;
  std::thread thread;
};

struct CUevent_st {
  capture captured;  // under state().m; empty: never recorded, or nothing to wait for
};

namespace {

void stream_main(standin_stream *stream) {
  for (;;) {
    stream_op op;
    {
      std::unique_lock<std::mutex> lock(stream->m);
      stream->queued.wait(lock, [stream] { return stream->stopping || !stream->ops.empty(); });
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
      case stream_op::LAUNCH: run_launch(op.job); break;
      case stream_op::WAIT: {
        // Every stream thread announces each operation it completes, so
        // the captured work's end is always announced here.
        runtime_state &s = state();
        {
          std::unique_lock<std::mutex> lock(s.sync_m);
          s.op_finished.wait(lock, [&op] { return capture_done(*op.wait); });
        }
        delete op.wait;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(stream->m);
      stream->ops.pop_front();
    }
    stream->completed->fetch_add(1);
    runtime_state &s = state();
    std::lock_guard<std::mutex> lock(s.sync_m);
    s.op_finished.notify_all();
  }
}

standin_stream *new_stream(void) {
  standin_stream *stream = new standin_stream;
  stream->thread = std::thread(stream_main, stream);
  return stream;
}

bool stream_idle(standin_stream *stream) {
  return stream->completed->load() == stream->issued.load();
}

bool all_streams_idle(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  for (standin_stream *stream : s.streams) {
    if (!stream_idle(stream)) return false;
  }
  return s.null_stream == nullptr || stream_idle(s.null_stream);
}

void wait_device_idle(void) {
  runtime_state &s = state();
  std::unique_lock<std::mutex> lock(s.sync_m);
  s.op_finished.wait(lock, [] { return all_streams_idle(); });
}

// With state().m held.
bool listed_stream(const runtime_state &s, standin_stream *stream) {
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

// The null stream stands for the legacy default stream: work issued to it
// waits until every other stream is idle.
standin_stream *resolve(cudaStream_t stream) {
  if (stream != nullptr) return stream;
  wait_device_idle();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.null_stream == nullptr) s.null_stream = new_stream();
  return s.null_stream;
}

void enqueue(standin_stream *stream, const stream_op &op) {
  {
    std::lock_guard<std::mutex> lock(stream->m);
    stream->issued.fetch_add(1);
    stream->ops.push_back(op);
  }
  stream->queued.notify_one();
}

}  // namespace

cudaError_t cudaGetDeviceCount(int *count) {
  *count = state().config.devices;
  return *count > 0 ? cudaSuccess : record(cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device) {
  runtime_state &s = state();
  if (injected_fault(FAULT_SET_DEVICE)) return record(cudaErrorInvalidDevice);
  if (s.config.devices <= 0) return record(cudaErrorNoDevice);
  if (device < 0 || device >= s.config.devices) return record(cudaErrorInvalidDevice);
  s.current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
  *device = state().current_device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
  const device_config &c = state().config;
  if (device < 0 || device >= c.devices) return record(cudaErrorInvalidDevice);
  memset(prop, 0, sizeof *prop);
  snprintf(prop->name, sizeof prop->name, "%s", c.name);
  prop->major = c.major;
  prop->minor = c.minor;
  prop->maxThreadsPerBlock = c.max_threads_per_block;
  prop->multiProcessorCount = c.multiprocessors;
  prop->clockRate = c.clock_khz;
  prop->totalGlobalMem = (size_t)sysconf(_SC_PHYS_PAGES) * (size_t)sysconf(_SC_PAGESIZE);
  prop->sharedMemPerBlock = SHARED_BYTES_PER_BLOCK;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
  cudaDeviceProp prop;
  cudaError_t e = cudaGetDeviceProperties(&prop, device);
  if (e != cudaSuccess) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = (int)prop.sharedMemPerBlock;
      return cudaSuccess;
    case cudaDevAttrClockRate: *value = prop.clockRate; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; return cudaSuccess;
  }
  return record(cudaErrorInvalidValue);
}

cudaError_t cudaDriverGetVersion(int *version) {
  *version = state().config.driver_version;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int *version) {
  *version = state().config.runtime_version;
  return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
  cudaError_t last = (cudaError_t)state().last_error.exchange(cudaSuccess);
  return sticky_error() != cudaSuccess ? sticky_error() : last;
}

cudaError_t cudaPeekAtLastError(void) {
  return sticky_error() != cudaSuccess ? sticky_error() : (cudaError_t)state().last_error.load();
}

const char *cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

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
  if (s == nullptr) return cudaSuccess;
  return stream_idle(s) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  standin_stream *s = stream != nullptr ? stream : state().null_stream;
  if (s == nullptr) return cudaSuccess;
  runtime_state &rs = state();
  std::unique_lock<std::mutex> lock(rs.sync_m);
  rs.op_finished.wait(lock, [s] { return stream_idle(s); });
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  wait_device_idle();
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_SYNCHRONIZE)) return record(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaThreadSynchronize(void) { return cudaDeviceSynchronize(); }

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

static void *aligned_block(size_t size) {
  void *p = NULL;
  if (posix_memalign(&p, 256, size == 0 ? 1 : size) != 0) return NULL;
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.allocations.insert(p);
  return p;
}

static void release_block(void *p) {
  if (p == NULL) return;
  runtime_state &s = state();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.allocations.erase(p);
  }
  free(p);
}

cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags) {
  (void)flags;
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_HOST_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

// After a device fault the memory is still released (the process is what
// a real device's fault leaves to end), but the call reports the fault.
cudaError_t cudaFreeHost(void *ptr) {
  release_block(ptr);
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

cudaError_t cudaMalloc(void **ptr, size_t size) {
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (injected_fault(FAULT_DEVICE_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void *ptr) {
  release_block(ptr);
  return sticky_error() != cudaSuccess ? record(sticky_error()) : cudaSuccess;
}

// Large blocking copies and fills are split over the workers, as a GPU's
// copy engines and memory bandwidth would serve them: a result array of a
// hundred megabytes crosses once per class.
#define PARALLEL_MEMORY_CHUNK (1u << 20)

struct memory_job {
  standin_kernel base;
  void *dst;
  const void *src;  // NULL: fill with value
  int value;
  size_t count;

  static void run_block(const standin_kernel *self, const int *) {
    const memory_job *job = reinterpret_cast<const memory_job *>(self);
    size_t start = (size_t)blockIdx.x * PARALLEL_MEMORY_CHUNK;
    size_t length =
        job->count - start < PARALLEL_MEMORY_CHUNK ? job->count - start : PARALLEL_MEMORY_CHUNK;
    if (job->src != NULL) {
      memcpy((char *)job->dst + start, (const char *)job->src + start, length);
    } else {
      memset((char *)job->dst + start, job->value, length);
    }
  }
  static void destroy(standin_kernel *self) { delete reinterpret_cast<memory_job *>(self); }
};

static cudaError_t blocking_memory_op(void *dst, const void *src, int value, size_t count) {
  wait_device_idle();
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  if (count < 4 * (size_t)PARALLEL_MEMORY_CHUNK) {
    if (src != NULL)
      memcpy(dst, src, count);
    else
      memset(dst, value, count);
    return cudaSuccess;
  }
  memory_job *m = new memory_job{
      {&memory_job::run_block, nullptr, &memory_job::destroy}, dst, src, value, count};
  launch_job *job = new launch_job;
  job->kernel = &m->base;
  job->grid = dim3((unsigned int)((count + PARALLEL_MEMORY_CHUNK - 1) / PARALLEL_MEMORY_CHUNK));
  job->block = dim3(1);
  job->shared_bytes = 0;
  job->total_blocks = job->grid.x;
  run_launch(job);
  return cudaSuccess;
}

cudaError_t cudaMemset(void *ptr, int value, size_t count) {
  return blocking_memory_op(ptr, NULL, value, count);
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  (void)kind;
  return blocking_memory_op(dst, src, 0, count);
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  (void)kind;
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  // A device that silently loses a copy: what only the self-test can catch.
  if (injected_fault(FAULT_DROP_COPY)) return cudaSuccess;
  enqueue(resolve(stream), stream_op{stream_op::COPY, dst, src, count, 0, nullptr});
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void *ptr, int value, size_t count, cudaStream_t stream) {
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (sticky_error() != cudaSuccess) return record(sticky_error());
  enqueue(resolve(stream), stream_op{stream_op::MEMSET, ptr, nullptr, count, value, nullptr});
  return cudaSuccess;
}

cudaError_t standin_launch(standin_kernel *kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream) {
  const device_config &c = state().config;
  uint64_t threads = (uint64_t)block.x * block.y * block.z;
  cudaError_t error = cudaSuccess;
  if (sticky_error() != cudaSuccess)
    error = sticky_error();
  else if (injected_fault(FAULT_LAUNCH))
    error = cudaErrorLaunchFailure;
  else if (threads == 0 || threads > (uint64_t)c.max_threads_per_block || grid.x == 0 ||
           grid.y == 0 || grid.z == 0)
    error = cudaErrorInvalidConfiguration;
  else if (shared_bytes > SHARED_BYTES_PER_BLOCK)
    error = cudaErrorInvalidValue;
  else if (stream != nullptr && !known_stream(stream))
    error = cudaErrorInvalidResourceHandle;
  if (error != cudaSuccess) {
    kernel->destroy(kernel);
    return record(error);
  }
  launch_job *job = new launch_job;
  job->kernel = kernel;
  job->grid = grid;
  job->block = block;
  job->shared_bytes = shared_bytes;
  job->total_blocks = (uint64_t)grid.x * grid.y * grid.z;
  enqueue(resolve(stream), stream_op{stream_op::LAUNCH, nullptr, nullptr, 0, 0, job});
  return cudaSuccess;
}

void standin_reset(void) {
  wait_device_idle();
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  int workers = s.config.workers;
  s.config = read_config();
  if (s.pool != nullptr) s.config.workers = workers;  // a started pool keeps its size
  for (int i = 0; i < FAULT_OPS; i++) s.calls[i] = 0;
  s.last_error.store(cudaSuccess);
  s.sticky_error.store(cudaSuccess);
  s.fault_message[0] = '\0';
}

int standin_worker_count(void) { return state().config.workers; }

int standin_cores_per_multiprocessor(void) { return state().config.cores_per_multiprocessor; }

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

const char *standin_fault_message(void) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.fault_message;
}
