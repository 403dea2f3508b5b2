// The CPU stand-in of the CUDA runtime: ordering, concurrency, queries,
// synchronisation, errors, fault injection and the device intrinsics.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "gpu/gpu_runtime.h"

namespace {

class Standin : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TOVRIK_STANDIN_FAIL");
    standin_reset();
  }
  void TearDown() override {
    unsetenv("TOVRIK_STANDIN_FAIL");
    standin_reset();
  }
};

// A kernel in CUDA syntax: every thread of a two-dimensional grid writes
// its global index and the launch geometry it sees.
__global__ void index_kernel(unsigned int *out, unsigned int n) {
  unsigned int block = blockIdx.y * gridDim.x + blockIdx.x;
  unsigned int i = block * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i * 3 + blockDim.x * 1000000 + gridDim.y;
}

// Copies in[i] * 2 + 1 to out[i]: shows what an earlier copy delivered.
__global__ void double_kernel(const unsigned int *in, unsigned int *out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i] * 2 + 1;
}

unsigned int load(unsigned int *p) { return atomicAdd(p, 0); }

// Waits until *flag reaches want (or a second passes), then records in
// *seen what it saw, and raises *other for the kernel it waits with.
__global__ void handshake_kernel(unsigned int *flag, unsigned int want, unsigned int *other,
                                 unsigned int *seen) {
  atomicAdd(other, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(flag) < want && std::chrono::steady_clock::now() < deadline) {
  }
  atomicAdd(seen, load(flag) >= want ? 1 : 0);
}

// Holds its stream busy until the host raises *gate.
__global__ void gate_kernel(unsigned int *gate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(gate) == 0 && std::chrono::steady_clock::now() < deadline) {
  }
}

template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
                   Args... args) {
  void *pointers[] = {&args...};
  return cudaLaunchKernel(kernel, grid, block, pointers, 0, stream);
}

}  // namespace

TEST_F(Standin, KernelInCudaSyntaxMatchesAPlainLoop) {
  const unsigned int n = 5 * 7 * 96 - 13;
  unsigned int *d = nullptr;
  ASSERT_EQ(cudaMalloc((void **)&d, n * 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, n * 4), cudaSuccess);
  ASSERT_EQ(launch(index_kernel, dim3(5, 7), dim3(96), nullptr, d, n), cudaSuccess);
  std::vector<unsigned int> got(n);
  ASSERT_EQ(cudaMemcpy(got.data(), d, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned int i = 0; i < n; i++) ASSERT_EQ(got[i], i * 3 + 96000000u + 7) << i;
  cudaFree(d);
}

TEST_F(Standin, CopyBeforeLaunchOnAStreamIsSeenByTheKernel) {
  const unsigned int n = 917504;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned int *h, *d_in, *d_out;
  ASSERT_EQ(cudaHostAlloc((void **)&h, n * 4, 0), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&d_in, n * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&d_out, n * 4), cudaSuccess);
  for (int round = 0; round < 3; round++) {
    for (unsigned int i = 0; i < n; i++) h[i] = i + (unsigned int)round;
    ASSERT_EQ(cudaMemcpyAsync(d_in, h, n * 4, cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(launch(double_kernel, dim3(n / 256), dim3(256), s, (const unsigned int *)d_in, d_out),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    std::vector<unsigned int> got(n);
    ASSERT_EQ(cudaMemcpy(got.data(), d_out, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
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
  unsigned int *flag_a = mem, *flag_b = mem + 1, *seen = mem + 2;
  ASSERT_EQ(launch(handshake_kernel, dim3(1), dim3(1), a, flag_a, 1u, flag_b, seen), cudaSuccess);
  ASSERT_EQ(launch(handshake_kernel, dim3(1), dim3(1), b, flag_b, 1u, flag_a, seen), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned int result[3];
  ASSERT_EQ(cudaMemcpy(result, mem, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(result[2], 2u);
  cudaFree(mem);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

TEST_F(Standin, QueryIsNotReadyUntilTheStreamsWorkIsDone) {
  cudaStream_t s, other;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  unsigned int *gate;
  ASSERT_EQ(cudaMalloc((void **)&gate, 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(gate, 0, 4), cudaSuccess);
  ASSERT_EQ(launch(gate_kernel, dim3(1), dim3(1), s, gate), cudaSuccess);
  unsigned int word = 7, *d_word;
  ASSERT_EQ(cudaMalloc((void **)&d_word, 4), cudaSuccess);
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
    EXPECT_EQ(cudaStreamQuery(s[i]), cudaSuccess);
    unsigned int last;
    ASSERT_EQ(cudaMemcpy(&last, d[i] + n - 1, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(last, (n - 1) * 3 + 256000000u + 1);
    cudaFree(d[i]);
    cudaStreamDestroy(s[i]);
  }
}

TEST_F(Standin, LastErrorIsResetOnRead) {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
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
  setenv("TOVRIK_STANDIN_CC", "1.3", 1);
  setenv("TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK", "512", 1);
  setenv("TOVRIK_STANDIN_CLOCK_KHZ", "1401000", 1);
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
  const char *faults;
  cudaError_t error;
  cudaError_t (*call)(void);
};

cudaStream_t fault_stream;
unsigned int *fault_buffer;

cudaError_t call_set_device(void) { return cudaSetDevice(0); }
cudaError_t call_stream_create(void) {
  cudaStream_t s;
  cudaError_t e = cudaStreamCreate(&s);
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
  return launch(index_kernel, dim3(1), dim3(32), fault_stream, fault_buffer, 32u);
}
cudaError_t call_synchronize(void) { return cudaDeviceSynchronize(); }
cudaError_t call_query(void) { return cudaStreamQuery(fault_stream); }

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.faults; }

class StandinFaults : public Standin, public testing::WithParamInterface<FaultCase> {};

TEST_P(StandinFaults, NthCallFails) {
  ASSERT_EQ(cudaStreamCreate(&fault_stream), cudaSuccess);
  ASSERT_EQ(cudaMalloc((void **)&fault_buffer, 128), cudaSuccess);
  setenv("TOVRIK_STANDIN_FAIL", GetParam().faults, 1);
  standin_reset();
  EXPECT_EQ(GetParam().call(), cudaSuccess);
  EXPECT_EQ(GetParam().call(), GetParam().error);
  EXPECT_EQ(cudaGetLastError(), GetParam().error);
  EXPECT_EQ(GetParam().call(), cudaSuccess);
  cudaDeviceSynchronize();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  unsetenv("TOVRIK_STANDIN_FAIL");
  standin_reset();
  cudaFree(fault_buffer);
  cudaStreamDestroy(fault_stream);
}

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
  EXPECT_EQ(cudaMalloc(&p[1], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[3], 8), cudaSuccess);
  cudaGetLastError();
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned int value = 77, *d = (unsigned int *)p[0];
  cudaMemset(d, 0, 4);
  EXPECT_EQ(cudaMemcpyAsync(d, &value, 4, cudaMemcpyHostToDevice, s), cudaSuccess);  // lost
  cudaStreamSynchronize(s);
  unsigned int got = 1;
  cudaMemcpy(&got, d, 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // silently
  EXPECT_EQ(cudaMemcpyAsync(d, &value, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  cudaStreamSynchronize(s);
  cudaMemcpy(&got, d, 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 77u);
  cudaStreamDestroy(s);
  cudaFree(p[0]);
  cudaFree(p[3]);
}

TEST(Intrinsics, MatchA64BitReference) {
  const uint32_t values[] = {0,           1,           2,           0xFFFFFFu, 0x1000000u,
                             0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 12345678u};
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      uint64_t full = (uint64_t)a * b;
      EXPECT_EQ(__umulhi(a, b), (uint32_t)(full >> 32));
      uint64_t p24 = (uint64_t)(a & 0xFFFFFF) * (b & 0xFFFFFF);
      EXPECT_EQ(__umul24(a, b), (uint32_t)p24);
      EXPECT_EQ(__umul24hi(a, b), (uint32_t)(p24 >> 16));
      int64_t sa = (a & 0x800000) ? (int64_t)(a & 0xFFFFFF) - 0x1000000 : (int64_t)(a & 0xFFFFFF);
      int64_t sb = (b & 0x800000) ? (int64_t)(b & 0xFFFFFF) - 0x1000000 : (int64_t)(b & 0xFFFFFF);
      EXPECT_EQ((uint32_t)__mul24((int)a, (int)b), (uint32_t)(uint64_t)(sa * sb));
    }
  }
  EXPECT_EQ(__umul64hi(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL), 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(__umul64hi(1ULL << 63, 4), 2ULL);
}

TEST(Intrinsics, FloatConversionsRoundAsStated) {
  EXPECT_EQ(__uint2float_rn(0xFFFFFFFFu), 4294967296.0f);
  EXPECT_EQ(__uint2float_rz(0xFFFFFFFFu), 4294967040.0f);
  EXPECT_EQ(__uint2float_rn(0x1000001u), 16777216.0f);  // tie to even
  EXPECT_EQ(__uint2float_rn(0x1000003u), 16777220.0f);  // tie to even, upwards
  EXPECT_EQ(__uint2float_rz(0x1000003u), 16777218.0f);
  EXPECT_EQ(__uint2float_rz(0xFFFFFFu), 16777215.0f);
  EXPECT_EQ(__float2uint_rz(2.999f), 2u);
  EXPECT_EQ(__float2uint_rn(2.5f), 2u);
  EXPECT_EQ(__float2uint_rn(3.5f), 4u);
  EXPECT_EQ(__float2uint_rz(-1.0f), 0u);
  EXPECT_EQ(__float2uint_rz(4294967296.0f), 0xFFFFFFFFu);
  EXPECT_EQ(__float2uint_rz(16777216.0f), 16777216u);
  EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
  EXPECT_EQ(__frcp_rn(3.0f), 0.3333333432674407958984375f);
}

TEST(Intrinsics, AtomicAddReturnsTheOldValue) {
  unsigned int x = 5;
  EXPECT_EQ(atomicAdd(&x, 3), 5u);
  EXPECT_EQ(x, 8u);
}
