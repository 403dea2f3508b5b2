// The worker pool that runs the blocks of launches: its threads, which take
// blocks from the oldest launch that has blocks left, and the launches the
// streams hand to it.
#include "gpu/standin/standin_internal.h"

namespace standin {

struct worker_pool {
  std::mutex m;
  std::condition_variable work;
  std::deque<launch_job *> jobs;
  std::vector<std::thread> threads;
};

namespace {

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
    run_blocks(job);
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

}  // namespace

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

}  // namespace standin

using namespace standin;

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
