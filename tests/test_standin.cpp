// The CPU stand-in of the CUDA runtime: ordering, concurrency, queries,
// synchronisation, events, errors, fault injection and the device
// intrinsics.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu_runtime.h"

namespace {

// Small kernels leave their results in device words, and the tests copy or atomically load those
// words and compare them with values worked out on the host. Ordering is tested by parking a
// kernel on a gate word: while it spins, queries must say "not ready" and waits must block, until
// the host raises the gate. The fixture resets the runtime around each of its tests, because the
// environment settings, fault counts and last error are shared by the whole process. Parameterised
// suites derive from it to run one test body over a table of cases.
class Standin : public testing::Test {
 protected:
  void SetUp() override {
    // The variable is cleared before the reset because standin_reset is what makes the runtime
    // take up the environment; in the other order an old fault setting would still be armed.
    unsetenv("TOVRIK_STANDIN_FAIL");
    standin_reset();
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves the test body early, past its own unsetenv, and
    // the fault setting would otherwise outlive the test.
    unsetenv("TOVRIK_STANDIN_FAIL");
    standin_reset();
  }
};

// A kernel in CUDA syntax: every thread of a two-dimensional grid writes
// its global index and the launch geometry it sees.
__global__ void index_kernel(unsigned int *out, unsigned int n) {
  // Blocks are numbered row by row. In a 5 by 7 grid of 96 threads, block (2, 3) is 3 * 5 + 2 =
  // 17, and its thread 10 has the global index 17 * 96 + 10 = 1642.
  unsigned int block = blockIdx.y * gridDim.x + blockIdx.x;
  unsigned int i = block * blockDim.x + threadIdx.x;
  // The bound lets n be smaller than the number of threads launched. The value packs index, block
  // width and grid height together: index 1642 with blockDim.x 96 and gridDim.y 7 gives 4926 +
  // 96000000 + 7 = 96004933.
  if (i < n) out[i] = i * 3 + blockDim.x * 1000000 + gridDim.y;
}

// Copies in[i] * 2 + 1 to out[i]: shows what an earlier copy delivered.
__global__ void double_kernel(const unsigned int *in, unsigned int *out) {
  // There is no bound check, so the launch must be one-dimensional and both buffers must hold
  // gridDim.x * blockDim.x words.
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i] * 2 + 1;
}

// Adding 0 returns the current value as an atomic read. The spinning kernels need that: with a
// plain read the compiler could fetch the word once and never notice the change made by another
// thread. Host code uses it on device words too.
unsigned int load(unsigned int *p) { return atomicAdd(p, 0); }

// Waits until *flag reaches want (or a second passes), then records in
// *seen what it saw, and raises *other for the kernel it waits with.
__global__ void handshake_kernel(unsigned int *flag, unsigned int want, unsigned int *other,
                                 unsigned int *seen) {
  // The other flag is raised before the wait begins. If both kernels waited first, neither flag
  // would go up until a deadline passed.
  atomicAdd(other, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(flag) < want && std::chrono::steady_clock::now() < deadline) {
  }
  // The flag is read again after the loop, so a wait that ended by the deadline adds 0 and one
  // that was answered adds 1.
  atomicAdd(seen, load(flag) >= want ? 1 : 0);
}

// Holds its stream busy until the host raises *gate.
__global__ void gate_kernel(unsigned int *gate) {
  // The deadline ends the kernel after ten seconds even if the gate never opens, so a test that
  // fails before raising it does not hang the run. It also means that checks for "not ready" hold
  // only within that time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(gate) == 0 && std::chrono::steady_clock::now() < deadline) {
  }
}

// The kernel's parameter types and the argument types are deduced separately, and the arguments go
// on as untyped addresses. No conversion takes place, so each argument must already have the type
// of its parameter: callers write 1u rather than 1 and cast to const unsigned int * where the
// kernel asks for it.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
                   Args... args) {
  // These are addresses of launch's own by-value parameters, which end when it returns. The
  // runtime must have taken the values by then, even though the kernel may run later.
  void *pointers[] = {&args...};
  return cudaLaunchKernel(kernel, grid, block, pointers, 0, stream);
}

}  // namespace

TEST_F(Standin, KernelInCudaSyntaxMatchesAPlainLoop) {
  // The grid has 5 * 7 * 96 = 3360 threads and n is 3347, so the last 13 threads of the last block
  // must be stopped by the kernel's bound.
  const unsigned int n = 5 * 7 * 96 - 13;
  unsigned int *d = nullptr;
  ASSERT_EQ(cudaMalloc((void **)&d, n * 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, n * 4), cudaSuccess);
  ASSERT_EQ(launch(index_kernel, dim3(5, 7), dim3(96), nullptr, d, n), cudaSuccess);
  std::vector<unsigned int> got(n);
  // Nothing synchronises explicitly between the launch and this point: the blocking copy itself
  // has to wait for the kernel on the null stream.
  ASSERT_EQ(cudaMemcpy(got.data(), d, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned int i = 0; i < n; i++) ASSERT_EQ(got[i], i * 3 + 96000000u + 7) << i;
  cudaFree(d);
}

TEST_F(Standin, CopyBeforeLaunchOnAStreamIsSeenByTheKernel) {
  // This is exactly 3584 blocks of 256 threads. It must stay a multiple of 256, because
  // double_kernel writes one word per thread without a bound.
  const unsigned int n = 917504;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned int *h, *d_in, *d_out;
  ASSERT_EQ(cudaHostAlloc((void **)&h, n * 4, 0), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&d_in, n * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&d_out, n * 4), cudaSuccess);
  for (int round = 0; round < 3; round++) {
    // The input changes with each round, so a kernel that overtakes its copy is caught by the
    // stale data: in round 1 it would produce i * 2 + 1 where i * 2 + 3 is expected.
    for (unsigned int i = 0; i < n; i++) h[i] = i + (unsigned int)round;
    ASSERT_EQ(cudaMemcpyAsync(d_in, h, n * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
    // The cast gives the argument the exact pointer type of the kernel's first parameter, since
    // launch converts nothing.
    ASSERT_EQ(launch(double_kernel, dim3(n / 256), dim3(256), s, (const unsigned int *)d_in, d_out),
              cudaSuccess);
    // Besides finishing the kernel, this makes it possible to rewrite h in the next round; the
    // asynchronous copy may read it until then.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    std::vector<unsigned int> got(n);
    ASSERT_EQ(cudaMemcpy(got.data(), d_out, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // Checks a sample of the words. The step is odd, so successive samples fall on different
    // thread positions within the 256-thread blocks.
    for (unsigned int i = 0; i < n; i += 997) ASSERT_EQ(got[i], (i + round) * 2 + 1);
  }
  cudaFree(d_in);
  cudaFree(d_out);
  cudaFreeHost(h);
  cudaStreamDestroy(s);
}

TEST_F(Standin, TwoStreamsMakeProgressAtOnce) {
  if (standin_worker_count() < 2) GTEST_SKIP() << "one worker runs one block at a time";
  // Each kernel raises the other's flag and then waits for its own: both
  // finish in time only when they run at the same time.
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  unsigned int *mem;
  ASSERT_EQ(cudaMalloc((void **)&mem, 16), cudaSuccess);
  ASSERT_EQ(cudaMemset(mem, 0, 16), cudaSuccess);
  // Three words share one allocation: a flag for each kernel and a common counter of the waits
  // that were answered.
  unsigned int *flag_a = mem, *flag_b = mem + 1, *seen = mem + 2;
  // The flags are crossed over: the kernel on a waits for flag_a and raises flag_b, and the one on
  // b does the reverse.
  ASSERT_EQ(launch(handshake_kernel, dim3(1), dim3(1), a, flag_a, 1u, flag_b, seen), cudaSuccess);
  ASSERT_EQ(launch(handshake_kernel, dim3(1), dim3(1), b, flag_b, 1u, flag_a, seen), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned int result[3];
  ASSERT_EQ(cudaMemcpy(result, mem, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  // Each kernel adds 1 only if it saw its flag raised, so anything below 2 means that a wait ran
  // into its deadline.
  EXPECT_EQ(result[2], 2u);
  cudaFree(mem);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

TEST_F(Standin, QueryIsNotReadyUntilTheStreamsWorkIsDone) {
  cudaStream_t s, other;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  // A stream that has been given no work counts as done.
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  unsigned int *gate;
  ASSERT_EQ(cudaMalloc((void **)&gate, 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(gate, 0, 4), cudaSuccess);
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), s, gate), cudaSuccess);
  unsigned int word = 7, *d_word;
  ASSERT_EQ(cudaMalloc((void **)&d_word, 4), cudaSuccess);
  // The copy is queued behind the gate and may read word at any time until the stream is drained,
  // so word has to stay alive and unchanged up to the synchronisation below.
  ASSERT_EQ(cudaMemcpyAsync(d_word, &word, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(other), cudaSuccess);  // another stream is not held up
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);      // "not ready" is no error
  atomicAdd(gate, 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  cudaFree(gate);
  cudaFree(d_word);
  cudaStreamDestroy(s);
  cudaStreamDestroy(other);
}

TEST_F(Standin, SynchronizeWaitsForEveryStream) {
  const int streams = 4;
  const unsigned int n = 256 * 64;
  cudaStream_t s[streams];
  unsigned int *d[streams];
  for (int i = 0; i < streams; i++) {
    ASSERT_EQ(cudaStreamCreate(&s[i]), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&d[i], n * 4), cudaSuccess);
    ASSERT_EQ(launch(index_kernel, dim3(64), dim3(256), s[i], d[i], n), cudaSuccess);
  }
  ASSERT_EQ(cudaThreadSynchronize(), cudaSuccess);
  for (int i = 0; i < streams; i++) {
    // The query comes before the copy below: the copy could wait for the work itself and so hide a
    // synchronisation that returned too early.
    EXPECT_EQ(cudaStreamQuery(s[i]), cudaSuccess);
    unsigned int last;
    ASSERT_EQ(cudaMemcpy(&last, d[i] + n - 1, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // With n = 16384 the last word is 16383 * 3 + 256000000 + 1 = 256049150. The final 1 is
    // gridDim.y, which dim3(64) leaves at its default.
    EXPECT_EQ(last, (n - 1) * 3 + 256000000u + 1);
    cudaFree(d[i]);
    cudaStreamDestroy(s[i]);
  }
}

TEST_F(Standin, LastErrorIsResetOnRead) {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Device 0 is accepted further down, so 1 and -1 probe just outside the valid range on both
  // sides.
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  // Peeking leaves the error in place, so the first read after it still returns the error and only
  // the second finds it cleared.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Standin, InvalidLaunchConfigurationIsAnError) {
  unsigned int *d;
  ASSERT_EQ(cudaMalloc((void **)&d, 4), cudaSuccess);
  EXPECT_EQ(launch(index_kernel, dim3(1), dim3(2048), nullptr, d, 1u),
            cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  cudaFree(d);
}

TEST_F(Standin, ErrorStrings) {
  // Pairs each code with its exact text. The last row casts a number that is no enumerator, to
  // reach the text for unknown codes.
  const struct {
    cudaError_t code;
    const char *text;
  } cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInitializationError, "initialization error"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
      {cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {cudaErrorNotReady, "device not ready"},
      {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
      {cudaErrorIllegalInstruction, "an illegal instruction was encountered"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {(cudaError_t)12345, "unrecognized error code"},
  };
  for (const auto &c : cases) EXPECT_STREQ(cudaGetErrorString(c.code), c.text) << (int)c.code;
}

TEST_F(Standin, DevicePropertiesFromTheEnvironment) {
  setenv("TOVRIK_STANDIN_MULTIPROCESSORS", "14", 1);
  // One variable carries both parts of the compute capability: "1.3" must come back as major 1 and
  // minor 3.
  setenv("TOVRIK_STANDIN_CC", "1.3", 1);
  setenv("TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK", "512", 1);
  setenv("TOVRIK_STANDIN_CLOCK_KHZ", "1401000", 1);
  // CUDA packs a version as major * 1000 + minor * 10, so 3020 stands for 3.2 and 4010 for 4.1.
  setenv("TOVRIK_STANDIN_DRIVER_VERSION", "3020", 1);
  setenv("TOVRIK_STANDIN_RUNTIME_VERSION", "4010", 1);
  standin_reset();
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "CPU stand-in");
  EXPECT_EQ(p.multiProcessorCount, 14);
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 3);
  EXPECT_EQ(p.maxThreadsPerBlock, 512);
  int clock = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_EQ(clock, 1401000);
  int driver = 0, runtime = 0;
  cudaDriverGetVersion(&driver);
  cudaRuntimeGetVersion(&runtime);
  EXPECT_EQ(driver, 3020);
  EXPECT_EQ(runtime, 4010);
  // All six variables are removed before the second reset, so that the checks after it see the
  // built-in defaults and later tests do not inherit these values.
  for (const char *v : {"TOVRIK_STANDIN_MULTIPROCESSORS", "TOVRIK_STANDIN_CC",
                        "TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK", "TOVRIK_STANDIN_CLOCK_KHZ",
                        "TOVRIK_STANDIN_DRIVER_VERSION", "TOVRIK_STANDIN_RUNTIME_VERSION"}) {
    unsetenv(v);
  }
  standin_reset();
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.multiProcessorCount, standin_worker_count());  // the default
  EXPECT_EQ(p.major, 2);
  EXPECT_EQ(p.minor, 0);
  cudaDriverGetVersion(&driver);
  EXPECT_EQ(driver, 4000);
}

// Every fault switch: the n-th call of the operation fails with the stated
// error, the calls before and after it succeed, and the error is recorded.
struct FaultCase {
  // The text for TOVRIK_STANDIN_FAIL: entries of the form operation:n or operation:first-last,
  // separated by commas, with calls counted from 1.
  const char *faults;
  cudaError_t error;
  // A plain function without arguments, so that every operation fits the same table. What an
  // operation needs beyond that comes from the two globals below.
  cudaError_t (*call)(void);
};

// Set up by NthCallFails before the first call and released at its end; the call functions can use
// the stream and the buffer only in between.
cudaStream_t fault_stream;
unsigned int *fault_buffer;

cudaError_t call_set_device(void) { return cudaSetDevice(0); }
cudaError_t call_stream_create(void) {
  cudaStream_t s;
  cudaError_t e = cudaStreamCreate(&s);
  // Destroyed only on success, because a failed creation gives no stream to destroy. Cleaning up
  // here lets the test repeat the call freely.
  if (e == cudaSuccess) cudaStreamDestroy(s);
  return e;
}
cudaError_t call_host_alloc(void) {
  void *p;
  cudaError_t e = cudaHostAlloc(&p, 64, 0);
  if (e == cudaSuccess) cudaFreeHost(p);
  return e;
}
cudaError_t call_malloc(void) {
  void *p;
  cudaError_t e = cudaMalloc(&p, 64);
  if (e == cudaSuccess) cudaFree(p);
  return e;
}
cudaError_t call_launch(void) {
  // One block of 32 threads writes 32 words, which fills the 128 bytes of fault_buffer exactly.
  return launch(index_kernel, dim3(1), dim3(32), fault_stream, fault_buffer, 32u);
}
cudaError_t call_synchronize(void) { return cudaDeviceSynchronize(); }
cudaError_t call_query(void) { return cudaStreamQuery(fault_stream); }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.faults; }

class StandinFaults : public Standin, public testing::WithParamInterface<FaultCase> {};

TEST_P(StandinFaults, NthCallFails) {
  // The stream and the buffer are made before the faults are armed. Otherwise they would use up
  // the first counted call in the streamcreate and malloc cases, and the wrong call would fail.
  ASSERT_EQ(cudaStreamCreate(&fault_stream), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&fault_buffer, 128), cudaSuccess);
  setenv("TOVRIK_STANDIN_FAIL", GetParam().faults, 1);
  // Arms the faults and starts the counts afresh, while the stream and buffer made above stay
  // usable.
  standin_reset();
  EXPECT_EQ(GetParam().call(), cudaSuccess);
  // The second call since the reset is the one every table entry marks. The third, below, must
  // succeed again, which shows that n means that call alone and not all calls from there on.
  EXPECT_EQ(GetParam().call(), GetParam().error);
  EXPECT_EQ(cudaGetLastError(), GetParam().error);
  EXPECT_EQ(GetParam().call(), cudaSuccess);
  // Drains the kernels that the launch case has queued, since they write to fault_buffer. In the
  // synchronize cases this is the fourth call and is past the fault.
  cudaDeviceSynchronize();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  unsetenv("TOVRIK_STANDIN_FAIL");
  standin_reset();
  cudaFree(fault_buffer);
  cudaStreamDestroy(fault_stream);
}

// The last entry combines two forms: a range holding a single call, and a second switch that this
// test never reaches because synchronising launches nothing.
INSTANTIATE_TEST_SUITE_P(
    Switches, StandinFaults,
    testing::Values(FaultCase{"setdevice:2", cudaErrorInvalidDevice, call_set_device},
                    FaultCase{"streamcreate:2", cudaErrorMemoryAllocation, call_stream_create},
                    FaultCase{"hostalloc:2", cudaErrorMemoryAllocation, call_host_alloc},
                    FaultCase{"malloc:2", cudaErrorMemoryAllocation, call_malloc},
                    FaultCase{"launch:2", cudaErrorLaunchFailure, call_launch},
                    FaultCase{"query:2", cudaErrorLaunchFailure, call_query},
                    FaultCase{"synchronize:2", cudaErrorLaunchFailure, call_synchronize},
                    FaultCase{"synchronize:2-2,launch:9", cudaErrorLaunchFailure,
                              call_synchronize}));

TEST_F(Standin, FaultRangeAndDroppedCopies) {
  setenv("TOVRIK_STANDIN_FAIL", "malloc:2-3,dropcopy:1", 1);
  standin_reset();
  void *p[4];
  EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
  // Calls 2 and 3 fall in the range, so p[1] and p[2] receive no memory; only p[0] and p[3] are
  // used or freed afterwards.
  EXPECT_EQ(cudaMalloc(&p[1], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[3], 8), cudaSuccess);
  // Clears the error left by the failed allocations, so that the later check speaks for the
  // dropped copy alone.
  cudaGetLastError();
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned int value = 77, *d = (unsigned int *)p[0];
  cudaMemset(d, 0, 4);
  EXPECT_EQ(cudaMemcpyAsync(d, &value, 4, cudaMemcpyHostToDevice, s), cudaSuccess);  // lost
  cudaStreamSynchronize(s);
  // Starts at a value that is neither 0 nor 77. Reading back 0 then proves that this copy ran and
  // that only the asynchronous one was lost.
  unsigned int got = 1;
  cudaMemcpy(&got, d, 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // silently
  // The same copy once more. It is the second since the reset, outside dropcopy:1, so it must
  // arrive.
  EXPECT_EQ(cudaMemcpyAsync(d, &value, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  cudaStreamSynchronize(s);
  cudaMemcpy(&got, d, 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 77u);
  cudaStreamDestroy(s);
  cudaFree(p[0]);
  cudaFree(p[3]);
}

// ---- Events ----

namespace {

// Thread 1 leaves the block before the barrier: a device fault.
__global__ void faulting_kernel(unsigned int *unused) {
  (void)unused;
  // The remaining threads wait at a barrier that thread 1 never reaches. The block must have at
  // least two threads for this to happen; the fault then surfaces as cudaErrorIllegalInstruction.
  if (threadIdx.x == 1) return;
  __syncthreads();
}

// Writes what *gate held when the kernel ran: shows whether it ran before
// or after the host raised it.
__global__ void gate_witness_kernel(unsigned int *gate, unsigned int *seen) {
  // Leaves 1 if the gate was open and 2 if it was closed. As the word starts at zero, 0 still
  // means that the kernel has not run.
  atomicAdd(seen, load(gate) != 0 ? 1 : 2);
}

// Every thread of the block writes value to its word.
__global__ void fill_kernel(unsigned int *out, unsigned int value) { out[threadIdx.x] = value; }

// A head start for a wrong implementation: a call that should block, or
// work that should be held, gets this long to show that it was not before
// the test opens the gate. A right one passes however short it is.
void give_wrong_work_time(void) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Device words that start at zero, freed with the test.
struct device_words {
  unsigned int *d = nullptr;
  // The size is in words, not bytes. GoogleTest's ASSERT macros cannot be used in a constructor,
  // so a failed allocation just leaves d null.
  explicit device_words(size_t n) {
    if (cudaMalloc((void **)&d, n * 4) == cudaSuccess) cudaMemset(d, 0, n * 4);
  }
  // Also runs when a failed ASSERT leaves the test early. Work that uses the words must be
  // finished before the object goes out of scope.
  ~device_words() { cudaFree(d); }
};

}  // namespace

TEST_F(Standin, EventWaitsForTheWorkIssuedBeforeItsRecord) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  device_words words(2);
  unsigned int *gate = words.d, *marker = words.d + 1;
  const unsigned int seven = 7;
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), s, gate), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(marker, &seven, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // "not ready" is no error
  // Only this flag is read while the waiter runs, so only it is atomic. The results synced and
  // seen are read after join, which orders them.
  std::atomic<bool> returned{false};
  cudaError_t synced = cudaErrorInvalidValue;
  unsigned int seen = 0;
  std::thread waiter([&] {
    synced = cudaEventSynchronize(e);
    seen = load(marker);  // the copy queued behind the gate
    returned.store(true);
  });
  give_wrong_work_time();
  // This has to be an EXPECT: an ASSERT would return from the test with the thread still joinable,
  // and destroying such a std::thread ends the process.
  EXPECT_FALSE(returned.load()) << "cudaEventSynchronize returned while the gate was closed";
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
  // Opened before the join, which would otherwise last until the gate kernel gave up at its
  // deadline.
  atomicAdd(gate, 1);
  waiter.join();
  EXPECT_EQ(synced, cudaSuccess);
  EXPECT_EQ(seen, 7u);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);  // again, at once
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Where a held-back kernel goes relative to an event's record, and whether
// the event then waits for it. A copy on the recording stream before the
// record is always captured.
enum { ON_S, ON_OTHER, ON_NULL };
struct HoldCase {
  // Also becomes part of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char *name;
  // This and gate_on are indexes into the test's array of streams, whose order must match the enum
  // above.
  int record_on;
  int gate_on;
  bool gate_first;  // the kernel is issued before the record, else after
  // True if the event must stay "not ready" until the gate opens, false if it must complete with
  // the gate still closed.
  bool waits;
};

void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class StandinEventCapture : public Standin, public testing::WithParamInterface<HoldCase> {};

TEST_P(StandinEventCapture, WaitsOnlyForTheWorkItCaptured) {
  const HoldCase &c = GetParam();
  cudaStream_t streams[3] = {nullptr, nullptr, nullptr};  // s, other, the null stream
  ASSERT_EQ(cudaStreamCreate(&streams[ON_S]), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&streams[ON_OTHER]), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), cudaSuccess);
  device_words words(2);
  unsigned int *gate = words.d, *marker = words.d + 1;
  const unsigned int seven = 7;
  // Issued ahead of the record in every case. Where the event is not held by the gate, the copy
  // may still be pending, and the marker check at the end shows that the event waited for it.
  ASSERT_EQ(cudaMemcpyAsync(marker, &seven, 4, cudaMemcpyHostToDevice, streams[c.record_on]),
            cudaSuccess);
  // Where the event is to wait, the copy is done first, so that nothing
  // but the held kernel can keep the event back.
  if (c.waits) {
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  if (c.gate_first) {
    ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), streams[c.gate_on], gate), cudaSuccess);
  }
  // The position of this call between the two conditional launches is what the table varies:
  // exactly one of them issues the gate kernel, either before or after it.
  ASSERT_EQ(cudaEventRecord(e, streams[c.record_on]), cudaSuccess);
  if (!c.gate_first) {
    ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), streams[c.gate_on], gate), cudaSuccess);
  }
  if (c.waits) {
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    // The gate is opened before the blocking wait, since this thread is the only one that can open
    // it.
    atomicAdd(gate, 1);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  } else {
    // Returns with the gate still closed, which the stream query then shows.
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(streams[c.gate_on]), cudaErrorNotReady);
    atomicAdd(gate, 1);
  }
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  EXPECT_EQ(load(marker), 7u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // In the cases that do not wait, the gate kernel may still be running here. It must end before
  // words is freed, and it may sit on the null stream, which is not destroyed below.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  cudaStreamDestroy(streams[ON_S]);
  cudaStreamDestroy(streams[ON_OTHER]);
}

// The null stream is the legacy default stream: a record there captures
// every stream's work, and a record on another stream also waits for the
// null stream's earlier work, as that stream's own work would.
INSTANTIATE_TEST_SUITE_P(
    Records, StandinEventCapture,
    testing::Values(HoldCase{"SameStreamBefore", ON_S, ON_S, true, true},
                    HoldCase{"SameStreamAfter", ON_S, ON_S, false, false},
                    HoldCase{"OtherStreamBefore", ON_S, ON_OTHER, true, false},
                    HoldCase{"OtherStreamAfter", ON_S, ON_OTHER, false, false},
                    HoldCase{"NullStreamBefore", ON_S, ON_NULL, true, true},
                    HoldCase{"NullStreamAfter", ON_S, ON_NULL, false, false},
                    HoldCase{"NullRecordOtherStreamBefore", ON_NULL, ON_S, true, true},
                    HoldCase{"NullRecordOtherStreamAfter", ON_NULL, ON_S, false, false},
                    HoldCase{"NullRecordNullStreamBefore", ON_NULL, ON_NULL, true, true},
                    HoldCase{"NullRecordNullStreamAfter", ON_NULL, ON_NULL, false, false}),
    [](const testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

TEST_F(Standin, RecordingAgainReplacesTheCapture) {
  cudaStream_t held, idle;
  ASSERT_EQ(cudaStreamCreate(&held), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&idle), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  device_words gate(1);
  ASSERT_EQ(cudaEventRecord(e, idle), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), held, gate.d), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);  // the kernel came after the record
  ASSERT_EQ(cudaEventRecord(e, held), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
  // Back to the idle stream: the held kernel is forgotten.
  ASSERT_EQ(cudaEventRecord(e, idle), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  // Shows that the event completed because its capture was replaced, and not because the held
  // kernel had ended in the meantime.
  EXPECT_EQ(cudaStreamQuery(held), cudaErrorNotReady);
  // Recording on the held stream once more must pick up the kernel again, although it was issued
  // long before this record.
  ASSERT_EQ(cudaEventRecord(e, held), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
  atomicAdd(gate.d, 1);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  // The kernel is the only work on this stream, so once the event has completed the stream must be
  // idle as well.
  EXPECT_EQ(cudaStreamQuery(held), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  cudaStreamDestroy(held);
  cudaStreamDestroy(idle);
}

TEST_F(Standin, NeverRecordedEventIsComplete) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  device_words gate(1);
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), s, gate.d), cudaSuccess);  // busy meanwhile
  cudaEvent_t made[3];
  ASSERT_EQ(cudaEventCreate(&made[0]), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&made[1], cudaEventDefault), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&made[2], cudaEventDisableTiming), cudaSuccess);
  EXPECT_NE(made[0], made[1]);
  EXPECT_NE(made[1], made[2]);
  for (cudaEvent_t e : made) {
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  }
  // The gate is still closed, so none of the calls above can have waited for the device.
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Flags the stand-in does not know are refused.
  cudaEvent_t e;
  EXPECT_EQ(cudaEventCreateWithFlags(&e, 0x80), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The stream still has the gate kernel in it. Opening the gate first lets the destruction finish
  // without waiting for the deadline.
  atomicAdd(gate.d, 1);
  cudaStreamDestroy(s);
}

TEST_F(Standin, EventOutlivesItsStream) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  device_words words(3);
  const unsigned int values[3] = {1, 2, 3};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(cudaMemcpyAsync(words.d + i, values + i, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  }
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);  // runs the copies first
  // A new stream may take the old one's address; it has done nothing yet,
  // and the event must not count its operations for the old stream's.
  cudaStream_t t;
  ASSERT_EQ(cudaStreamCreate(&t), cudaSuccess);
  device_words gate(1);
  // Gives the new stream one operation that cannot finish yet. If the event were tied to the
  // stream's address, it would now report "not ready" although its three copies are done.
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), t, gate.d), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  for (int i = 0; i < 3; i++) EXPECT_EQ(load(words.d + i), values[i]);
  atomicAdd(gate.d, 1);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  cudaStreamDestroy(t);
}

TEST_F(Standin, StreamWaitEventHoldsOnlyTheStreamsLaterWork) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  cudaEvent_t on_a, before_wait, after_wait;
  ASSERT_EQ(cudaEventCreate(&on_a), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&before_wait), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&after_wait), cudaSuccess);
  device_words words(4);
  // The fourth word is a second gate, used further down; each gate kernel needs a fresh word
  // because a raised one stays raised.
  unsigned int *gate = words.d, *marker = words.d + 1, *witness = words.d + 2;
  const unsigned int seven = 7, eight = 8;
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), a, gate), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(on_a, a), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(marker, &seven, 4, cudaMemcpyHostToDevice, b), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(before_wait, b), cudaSuccess);
  // Must not block the host: the gate on a can be opened only by this thread, further down.
  ASSERT_EQ(cudaStreamWaitEvent(b, on_a, 0), cudaSuccess);  // returns with a held
  // The wait keeps what it captured: the event may go at once.
  ASSERT_EQ(cudaEventDestroy(on_a), cudaSuccess);
  // Queued on b behind the wait. The witness it leaves tells whether the wait really held it until
  // the gate had opened.
  ASSERT_EQ(launch(gate_witness_kernel, dim3(1), dim3(1), b, gate, witness), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(after_wait, b), cudaSuccess);
  // Work of b issued before the wait is not held.
  EXPECT_EQ(cudaEventSynchronize(before_wait), cudaSuccess);
  EXPECT_EQ(load(marker), 7u);
  give_wrong_work_time();
  // The event covers the wait and the witness kernel, so it stays open as long as a is held.
  EXPECT_EQ(cudaEventQuery(after_wait), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
  atomicAdd(gate, 1);
  EXPECT_EQ(cudaEventSynchronize(after_wait), cudaSuccess);
  EXPECT_EQ(load(witness), 1u) << "2: the kernel after the wait ran before the gate opened";
  // Waiting for an event never recorded, or complete already, holds
  // nothing, though other work is held meanwhile.
  cudaEvent_t never;
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  unsigned int *second_gate = words.d + 3;
  // Holds a again, so that the waits below would be noticed if they depended on any unfinished
  // work instead of on their own event.
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), a, second_gate), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(b, never), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(b, before_wait), cudaSuccess);
  // Writes 8 because the marker already holds 7 from the first copy; the old value could not prove
  // that this copy ran.
  ASSERT_EQ(cudaMemcpyAsync(marker, &eight, 4, cudaMemcpyHostToDevice, b), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(load(marker), 8u);
  // With a still held, b's synchronisation above cannot have waited for it.
  EXPECT_EQ(cudaStreamQuery(a), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  atomicAdd(second_gate, 1);
  // Both streams must be drained before words is freed at the end of the test.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (cudaEvent_t e : {before_wait, after_wait, never})
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

// Every event call refuses an event that was destroyed or never made, and
// records the error.
struct BadHandleCase {
  const char *name;
  // Takes an event and a stream so that every call fits one signature; the entries ignore what
  // they do not need. The lambdas in the table capture nothing, which is what lets them convert to
  // this pointer type.
  cudaError_t (*call)(cudaEvent_t e, cudaStream_t s);
};

void PrintTo(const BadHandleCase &c, std::ostream *os) { *os << c.name; }

class StandinEventHandles : public Standin, public testing::WithParamInterface<BadHandleCase> {};

TEST_P(StandinEventHandles, UnknownEventIsAnInvalidHandle) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t destroyed;
  ASSERT_EQ(cudaEventCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(destroyed), cudaSuccess);
  int not_an_event = 0;
  // Two kinds of bad handle: one that used to be valid, and the address of an object that never
  // was an event. The stream is valid in both, so the refusal can only be due to the event.
  for (cudaEvent_t e : {destroyed, (cudaEvent_t)&not_an_event}) {
    EXPECT_EQ(GetParam().call(e, s), cudaErrorInvalidResourceHandle);
    // Reading the error also clears it, so the second handle has to record it anew.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  }
  // A good event on a stream that is gone: refused as well.
  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  cudaEvent_t good;
  ASSERT_EQ(cudaEventCreate(&good), cudaSuccess);
  // The reverse of the loop above: here the event is good and the stream is not.
  EXPECT_EQ(cudaEventRecord(good, gone), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamWaitEvent(gone, good, 0), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamWaitEvent(s, good, 1), cudaErrorInvalidValue);  // no flags defined
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventDestroy(good), cudaSuccess);
  cudaStreamDestroy(s);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StandinEventHandles,
    testing::Values(
        BadHandleCase{"Record",
                      [](cudaEvent_t e, cudaStream_t s) { return cudaEventRecord(e, s); }},
        BadHandleCase{"RecordOnNull",
                      [](cudaEvent_t e, cudaStream_t) { return cudaEventRecord(e); }},
        BadHandleCase{"Query", [](cudaEvent_t e, cudaStream_t) { return cudaEventQuery(e); }},
        BadHandleCase{"Synchronize",
                      [](cudaEvent_t e, cudaStream_t) { return cudaEventSynchronize(e); }},
        BadHandleCase{"Destroy", [](cudaEvent_t e, cudaStream_t) { return cudaEventDestroy(e); }},
        BadHandleCase{"StreamWaitEvent",
                      [](cudaEvent_t e, cudaStream_t s) { return cudaStreamWaitEvent(s, e, 0); }}),
    [](const testing::TestParamInfo<BadHandleCase> &info) { return std::string(info.param.name); });

TEST_F(Standin, EventsReportADeviceFault) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t recorded, never;
  ASSERT_EQ(cudaEventCreate(&recorded), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  device_words gate(1);
  // The gate keeps the fault back until the record is made.
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), s, gate.d), cudaSuccess);
  // Needs more than one thread in the block for the fault. The gate word only fills the parameter,
  // which the kernel ignores.
  ASSERT_EQ(launch(faulting_kernel, dim3(1), dim3(32), s, gate.d), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(recorded, s), cudaSuccess);
  atomicAdd(gate.d, 1);
  // Waiting for the recorded event returns the fault of the work it covers instead of success.
  EXPECT_EQ(cudaEventSynchronize(recorded), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaEventQuery(recorded), cudaErrorIllegalInstruction);
  // An event that was never recorded normally counts as complete. After a fault it reports the
  // fault too, because the error belongs to the device and stays until the reset.
  EXPECT_EQ(cudaEventQuery(never), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaEventSynchronize(never), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaEventRecord(never, s), cudaErrorIllegalInstruction);
  EXPECT_EQ(cudaStreamWaitEvent(s, recorded, 0), cudaErrorIllegalInstruction);
  cudaEvent_t late;
  EXPECT_EQ(cudaEventCreate(&late), cudaErrorIllegalInstruction);
  // An unknown handle is still told apart from the fault.
  EXPECT_EQ(cudaEventQuery((cudaEvent_t)&late), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(never), cudaErrorIllegalInstruction);  // released all the same
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalInstruction);
  cudaStreamDestroy(s);

  standin_reset();
  // The destruction above returned the fault but still released the event, so its handle is
  // unknown now. The other event survives the reset and works again.
  EXPECT_EQ(cudaEventQuery(never), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(recorded), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(recorded), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(recorded), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(recorded), cudaSuccess);
}

// Host threads record, query and wait on events of their own and on one
// they share, each on a stream of its own, while the null stream's records
// go over all of them: what ThreadSanitizer needs to see every path.
TEST_F(Standin, EventsFromManyHostThreads) {
  const int threads = 4, rounds = 50;
  const unsigned int n = 256;
  cudaEvent_t shared;
  ASSERT_EQ(cudaEventCreate(&shared), cudaSuccess);
  // Each thread counts in a slot of its own, so no lock is needed; the totals are read only after
  // all threads have been joined.
  std::vector<unsigned int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      cudaStream_t s;
      cudaEvent_t own;
      unsigned int *d;
      if (cudaStreamCreate(&s) != cudaSuccess || cudaEventCreate(&own) != cudaSuccess ||
          cudaMalloc((void **)&d, n * 4) != cudaSuccess) {
        failures[t]++;
        return;
      }
      for (int r = 0; r < rounds; r++) {
        // Different for every thread and round, and never 0: thread 2 in round 10 writes 2 * 50 +
        // 10 + 1 = 111. A value left from an earlier round is therefore noticed.
        const unsigned int value = (unsigned int)(t * rounds + r + 1);
        if (launch(fill_kernel, dim3(1), dim3(n), s, d, value) != cudaSuccess) failures[t]++;
        // Odd threads record the shared event on their own stream, even ones on the null stream,
        // whose record covers every stream's work.
        if (cudaEventRecord(shared, (t & 1) ? s : nullptr) != cudaSuccess) failures[t]++;
        cudaError_t q = cudaEventQuery(shared);
        // Another thread may record the shared event between these calls, so both "done" and "not
        // ready" are right; anything else is an error.
        if (q != cudaSuccess && q != cudaErrorNotReady) failures[t]++;
        if (cudaEventRecord(own, s) != cudaSuccess) failures[t]++;
        // No other thread touches this event, so its wait is the one that covers this round's
        // launch and makes the check below valid.
        if (cudaEventSynchronize(own) != cudaSuccess) failures[t]++;
        if (cudaEventSynchronize(shared) != cudaSuccess) failures[t]++;
        // The launch before the record has written this round's value.
        if (load(d) != value || load(d + n - 1) != value) failures[t]++;
      }
      cudaFree(d);
      cudaEventDestroy(own);
      cudaStreamDestroy(s);
    });
  }
  for (std::thread &th : pool) th.join();
  for (int t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0u) << "thread " << t;
  EXPECT_EQ(cudaEventDestroy(shared), cudaSuccess);
}

TEST(Intrinsics, MatchA64BitReference) {
  // The values sit around the limits that matter: 24 bits, the sign bit of 32 and the full range.
  // 0x1000000 is zero to the 24-bit intrinsics, which must ignore the upper byte.
  const uint32_t values[] = {0,           1,           2,           0xFFFFFFu, 0x1000000u,
                             0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 12345678u};
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      uint64_t full = (uint64_t)a * b;
      EXPECT_EQ(__umulhi(a, b), (uint32_t)(full >> 32));
      uint64_t p24 = (uint64_t)(a & 0xFFFFFF) * (b & 0xFFFFFF);
      EXPECT_EQ(__umul24(a, b), (uint32_t)p24);
      // The high form returns bits 16 to 47 of the 48-bit product. For 0xFFFFFF squared, which is
      // 0xFFFFFE000001, that is 0xFFFFFE00, while the low form gives 0xFE000001.
      EXPECT_EQ(__umul24hi(a, b), (uint32_t)(p24 >> 16));
      // Extends the sign from bit 23: 0xFFFFFF becomes 16777215 - 16777216 = -1, and 0x7FFFFF
      // stays positive.
      int64_t sa = (a & 0x800000) ? (int64_t)(a & 0xFFFFFF) - 0x1000000 : (int64_t)(a & 0xFFFFFF);
      int64_t sb = (b & 0x800000) ? (int64_t)(b & 0xFFFFFF) - 0x1000000 : (int64_t)(b & 0xFFFFFF);
      EXPECT_EQ((uint32_t)__mul24((int)a, (int)b), (uint32_t)(uint64_t)(sa * sb));
    }
  }
  EXPECT_EQ(__umul64hi(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL), 0xFFFFFFFFFFFFFFFEULL);
  // The product is 2 to the power 65, so its upper 64 bits hold 2.
  EXPECT_EQ(__umul64hi(1ULL << 63, 4), 2ULL);
}

TEST(Intrinsics, FloatConversionsRoundAsStated) {
  // A float has 24 significant bits, so just below 2 to the power 32 its values are 256 apart. The
  // input lies between 4294967040 and 4294967296: nearest goes up, towards zero goes down.
  EXPECT_EQ(__uint2float_rn(0xFFFFFFFFu), 4294967296.0f);
  EXPECT_EQ(__uint2float_rz(0xFFFFFFFFu), 4294967040.0f);
  // The input is 16777217, halfway between the floats 16777216 and 16777218; the tie goes to the
  // one with the even significand.
  EXPECT_EQ(__uint2float_rn(0x1000001u), 16777216.0f);  // tie to even
  EXPECT_EQ(__uint2float_rn(0x1000003u), 16777220.0f);  // tie to even, upwards
  EXPECT_EQ(__uint2float_rz(0x1000003u), 16777218.0f);
  EXPECT_EQ(__uint2float_rz(0xFFFFFFu), 16777215.0f);
  EXPECT_EQ(__float2uint_rz(2.999f), 2u);
  EXPECT_EQ(__float2uint_rn(2.5f), 2u);
  EXPECT_EQ(__float2uint_rn(3.5f), 4u);
  // Values out of range are clamped, to 0 below and to 0xFFFFFFFF above. A plain C++ cast would be
  // undefined for them.
  EXPECT_EQ(__float2uint_rz(-1.0f), 0u);
  EXPECT_EQ(__float2uint_rz(4294967296.0f), 0xFFFFFFFFu);
  EXPECT_EQ(__float2uint_rz(16777216.0f), 16777216u);
  EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
  EXPECT_EQ(__frcp_rn(3.0f), 0.3333333432674407958984375f);
}

TEST(Intrinsics, AtomicAddReturnsTheOldValue) {
  unsigned int x = 5;
  // The helper load depends on this: it adds 0 and uses the returned old value as its atomic read.
  EXPECT_EQ(atomicAdd(&x, 3), 5u);
  EXPECT_EQ(x, 8u);
}
