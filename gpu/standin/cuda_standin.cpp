// The executor behind the CPU stand-in.
//
// Every stream has a thread of its own that runs the stream's operations
// one after the other, in the order issued: copies and memsets itself, and
// for a launch it queues the launch's blocks for the worker pool and waits
// until the last one has run. The pool's workers take blocks from the
// oldest launch that has blocks left, so launches of different streams run
// at the same time as soon as one of them runs out of unstarted blocks, and
// a stream's copy overlaps another stream's kernel. Streams count issued
// and finished operations, which is all a stream query needs.
#include "gpu/standin/cuda_standin.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

// The stream's state; its name is the real runtime's handle type.
typedef CUstream_st standin_stream;

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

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
  uint64_t total_blocks;
  std::atomic<uint64_t> next_block{0};
  std::atomic<uint64_t> done_blocks{0};
  std::atomic<int> holders{0};  // workers that may still touch the job
  std::mutex m;
  std::condition_variable finished;
};

struct stream_op {
  enum { COPY, MEMSET, LAUNCH } kind;
  void *dst;
  const void *src;
  size_t bytes;
  int value;
  launch_job *job;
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
  worker_pool *pool = nullptr;
  std::mutex sync_m;  // guards nothing but the device-wide wait below
  std::condition_variable op_finished;
  std::vector<standin_stream *> streams;
  standin_stream *null_stream = nullptr;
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

void run_block(launch_job *job, uint64_t index) {
  gridDim = job->grid;
  blockDim = job->block;
  uint64_t per_layer = (uint64_t)job->grid.x * job->grid.y;
  blockIdx =
      uint3{(unsigned int)(index % job->grid.x),
            (unsigned int)((index / job->grid.x) % job->grid.y), (unsigned int)(index / per_layer)};
  job->kernel->run_block(job->kernel);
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
  std::atomic<uint64_t> completed{0};
  bool stopping = false;
  std::thread thread;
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
    switch (op.kind) {
      case stream_op::COPY: memcpy(op.dst, op.src, op.bytes); break;
      case stream_op::MEMSET: memset(op.dst, op.value, op.bytes); break;
      case stream_op::LAUNCH: run_launch(op.job); break;
    }
    {
      std::lock_guard<std::mutex> lock(stream->m);
      stream->ops.pop_front();
    }
    stream->completed.fetch_add(1);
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
  return stream->completed.load() == stream->issued.load();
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

bool known_stream(standin_stream *stream) {
  runtime_state &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  for (standin_stream *x : s.streams) {
    if (x == stream) return true;
  }
  return false;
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
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
  cudaDeviceProp prop;
  cudaError_t e = cudaGetDeviceProperties(&prop, device);
  if (e != cudaSuccess) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; return cudaSuccess;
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

cudaError_t cudaGetLastError(void) { return (cudaError_t)state().last_error.exchange(cudaSuccess); }

cudaError_t cudaPeekAtLastError(void) { return (cudaError_t)state().last_error.load(); }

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
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaStreamCreate(cudaStream_t *stream) {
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
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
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
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  wait_device_idle();
  if (injected_fault(FAULT_SYNCHRONIZE)) return record(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaThreadSynchronize(void) { return cudaDeviceSynchronize(); }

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
  if (injected_fault(FAULT_HOST_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

cudaError_t cudaFreeHost(void *ptr) {
  release_block(ptr);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void **ptr, size_t size) {
  if (injected_fault(FAULT_DEVICE_ALLOC)) return record(cudaErrorMemoryAllocation);
  *ptr = aligned_block(size);
  return *ptr != NULL ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void *ptr) {
  release_block(ptr);
  return cudaSuccess;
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

  static void run_block(const standin_kernel *self) {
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

static void blocking_memory_op(void *dst, const void *src, int value, size_t count) {
  wait_device_idle();
  if (count < 4 * (size_t)PARALLEL_MEMORY_CHUNK) {
    if (src != NULL)
      memcpy(dst, src, count);
    else
      memset(dst, value, count);
    return;
  }
  memory_job *m =
      new memory_job{{&memory_job::run_block, &memory_job::destroy}, dst, src, value, count};
  launch_job *job = new launch_job;
  job->kernel = &m->base;
  job->grid = dim3((unsigned int)((count + PARALLEL_MEMORY_CHUNK - 1) / PARALLEL_MEMORY_CHUNK));
  job->block = dim3(1);
  job->total_blocks = job->grid.x;
  run_launch(job);
}

cudaError_t cudaMemset(void *ptr, int value, size_t count) {
  blocking_memory_op(ptr, NULL, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  (void)kind;
  blocking_memory_op(dst, src, 0, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  (void)kind;
  if (stream != nullptr && !known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  // A device that silently loses a copy: what only the self-test can catch.
  if (injected_fault(FAULT_DROP_COPY)) return cudaSuccess;
  enqueue(resolve(stream), stream_op{stream_op::COPY, dst, src, count, 0, nullptr});
  return cudaSuccess;
}

cudaError_t standin_launch(standin_kernel *kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream) {
  (void)shared_bytes;
  const device_config &c = state().config;
  uint64_t threads = (uint64_t)block.x * block.y * block.z;
  cudaError_t error = cudaSuccess;
  if (injected_fault(FAULT_LAUNCH))
    error = cudaErrorLaunchFailure;
  else if (threads == 0 || threads > (uint64_t)c.max_threads_per_block || grid.x == 0 ||
           grid.y == 0 || grid.z == 0)
    error = cudaErrorInvalidConfiguration;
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
}

int standin_worker_count(void) { return state().config.workers; }

int standin_cores_per_multiprocessor(void) { return state().config.cores_per_multiprocessor; }
