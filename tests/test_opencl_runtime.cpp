// The CUDA runtime's names on OpenCL, on the machine's OpenCL device: the
// error codes, memory and its copies, the order of streams, events and the
// null stream, launches with every kind of argument, the program's build,
// its override and its cache.
#include "gpu/opencl/opencl_internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

// The program the tests launch: one kernel per kind of argument, a
// two-dimensional one, and a long serial chain that keeps the device busy
// long enough for work that should wait for it to show when it does not.
const char opencl_program_text[] = R"CL(
typedef struct { uint d0, d1, d2; } int96;

__kernel void write_args(__global uint *out, uint value, ulong wide, int96 s) {
  uint i = (uint)get_global_id(0);
  __global uint *row = out + 6 * i;
  row[0] = value + i;
  row[1] = (uint)wide;
  row[2] = (uint)(wide >> 32);
  row[3] = s.d0;
  row[4] = s.d1;
  row[5] = s.d2;
}

__kernel void positions(__global uint *out) {
  uint x = (uint)get_global_id(0), y = (uint)get_global_id(1);
  out[y * (uint)get_global_size(0) + x] = (uint)get_group_id(0) | (uint)get_group_id(1) << 8 |
                                         (uint)get_local_id(0) << 16 | (uint)get_local_id(1) << 24;
}

__kernel void optional_input(__global uint *out, __global const uint *in) {
  out[0] = in == 0 ? 7u : in[0];
}

__kernel void slow_chain(__global uint *out, uint rounds, uint seed) {
  uint x = seed;
  for (uint r = 0; r < rounds; r++) x = x * 1103515245u + 12345u;
  out[0] = x;
}
)CL";
// The length leaves out the literal's closing zero byte, so it counts source text only. The tests
// that override the program pass sizeof minus one for the same reason.
const unsigned long opencl_program_text_size = sizeof opencl_program_text - 1;

namespace {

// The host's twin of the struct in the kernel text: three 32-bit words, 12 bytes, passed to
// write_args by value. Both declarations must keep the same fields in the same order, because the
// kernel copies d0, d1 and d2 into words 3 to 5 of its row and the launch test compares them one
// by one.
struct int96 {
  unsigned int d0, d1, d2;
};

// About a tenth of a second of the device's time, in one work-item.
const unsigned int SLOW_ROUNDS = 60000000;

// Works out on the host what slow_chain leaves in out[0], so the constants here and in the kernel
// text must change together. Unsigned arithmetic wraps at 32 bits on both sides: one round from
// seed 5 gives 5 * 1103515245 + 12345 = 5517588570, which wraps to 1222621274. With no rounds the
// seed comes back unchanged.
unsigned int chain(unsigned int rounds, unsigned int seed) {
  unsigned int x = seed;
  for (unsigned int r = 0; r < rounds; r++) x = x * 1103515245u + 12345u;
  return x;
}

// Gives each test a runtime in its starting state, since program, cache hooks, streams and
// allocations are shared by the whole process. The same three calls run before and after a test,
// so one that stops halfway at an ASSERT leaves nothing for the next.
class opencl_runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks have to be taken out by hand: a reset leaves them installed, which the cache test
    // relies on when it resets and then expects the stored program to be loaded.
    opencl_set_program_cache(nullptr);
    opencl_program_override(nullptr, 0);
    opencl_runtime_reset();
    int count = 0;
    // A skip here keeps the test's body from running, but googletest still calls TearDown, so
    // TearDown must also work on a machine where no device was found.
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
      GTEST_SKIP() << "no OpenCL device on this machine";
    }
    ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  }
  void TearDown() override {
    opencl_set_program_cache(nullptr);
    opencl_program_override(nullptr, 0);
    opencl_runtime_reset();
  }
  // Returns null after a failed allocation, with the failure recorded but the test still running.
  // Many callers never free the block; the reset in TearDown releases it.
  void *device(size_t size) {
    void *p = nullptr;
    EXPECT_EQ(cudaSuccess, cudaMalloc(&p, size));
    return p;
  }
  // Takes a count of 32-bit words, not bytes. The block comes from cudaHostAlloc, so an
  // asynchronous copy into it can still be under way when the call returns: synchronize the stream
  // before reading, and give the block back with cudaFreeHost.
  unsigned int *host_block(size_t words) {
    void *p = nullptr;
    EXPECT_EQ(cudaSuccess, cudaHostAlloc(&p, words * 4, cudaHostAllocDefault));
    return (unsigned int *)p;
  }
  // A blocking copy that names no stream, so it is ordered as the null stream is: it comes after
  // the work already issued on every stream. Tests use it straight after a launch, without a
  // synchronize, and still expect the finished value.
  unsigned int read_word(const void *d) {
    unsigned int v = 0;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(&v, d, 4, cudaMemcpyDeviceToHost));
    return v;
  }
};

// Several OpenCL codes share one CUDA error, so the mapping cannot be turned round to recover the
// code. The last row uses a number that has no entry of its own and must end as cudaErrorUnknown,
// not as success.
TEST(opencl_errors, every_opencl_code_maps_to_what_cuda_gives_in_its_place) {
  struct row {
    cl_int code;
    cudaError_t error;
  };
  const row rows[] = {
      {CL_SUCCESS, cudaSuccess},
      {CL_DEVICE_NOT_FOUND, cudaErrorNoDevice},
      {-1001, cudaErrorNoDevice},
      {CL_DEVICE_NOT_AVAILABLE, cudaErrorDevicesUnavailable},
      {CL_MEM_OBJECT_ALLOCATION_FAILURE, cudaErrorMemoryAllocation},
      {CL_OUT_OF_HOST_MEMORY, cudaErrorMemoryAllocation},
      {CL_INVALID_BUFFER_SIZE, cudaErrorMemoryAllocation},
      {CL_OUT_OF_RESOURCES, cudaErrorLaunchOutOfResources},
      {CL_INVALID_WORK_GROUP_SIZE, cudaErrorInvalidConfiguration},
      {CL_INVALID_GLOBAL_WORK_SIZE, cudaErrorInvalidConfiguration},
      {CL_INVALID_WORK_ITEM_SIZE, cudaErrorInvalidConfiguration},
      {CL_INVALID_WORK_DIMENSION, cudaErrorInvalidConfiguration},
      {CL_INVALID_VALUE, cudaErrorInvalidValue},
      {CL_INVALID_MEM_OBJECT, cudaErrorInvalidValue},
      {CL_INVALID_ARG_SIZE, cudaErrorInvalidValue},
      {CL_INVALID_ARG_VALUE, cudaErrorInvalidValue},
      {CL_INVALID_KERNEL_ARGS, cudaErrorInvalidValue},
      {CL_MEM_COPY_OVERLAP, cudaErrorInvalidValue},
      {CL_INVALID_COMMAND_QUEUE, cudaErrorInvalidResourceHandle},
      {CL_INVALID_EVENT, cudaErrorInvalidResourceHandle},
      {CL_INVALID_EVENT_WAIT_LIST, cudaErrorInvalidResourceHandle},
      {CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST, cudaErrorLaunchFailure},
      {CL_BUILD_PROGRAM_FAILURE, cudaErrorNoKernelImageForDevice},
      {CL_COMPILER_NOT_AVAILABLE, cudaErrorNoKernelImageForDevice},
      {CL_INVALID_PROGRAM_EXECUTABLE, cudaErrorNoKernelImageForDevice},
      {CL_INVALID_BINARY, cudaErrorInvalidKernelImage},
      {CL_INVALID_KERNEL_NAME, cudaErrorInvalidDeviceFunction},
      {CL_INVALID_DEVICE, cudaErrorInvalidDevice},
      {CL_INVALID_PLATFORM, cudaErrorInvalidDevice},
      {CL_INVALID_CONTEXT, cudaErrorDeviceUninitialized},
      {CL_INVALID_OPERATION, cudaErrorNotSupported},
      {-9999, cudaErrorUnknown},
  };
  for (const row &r : rows) EXPECT_EQ(r.error, ocl::error_from_cl(r.code)) << "code " << r.code;
}

// An event's execution status is read differently from a call's return code. Zero and the positive
// states, such as CL_RUNNING, are no error, while a negative one means the command itself failed.
// CL_INVALID_VALUE is therefore a launch failure here, though error_from_cl gives
// cudaErrorInvalidValue for it; CL_OUT_OF_RESOURCES keeps its own error.
TEST(opencl_errors, a_failed_command_is_a_launch_failure) {
  EXPECT_EQ(cudaSuccess, ocl::error_from_status(CL_COMPLETE));
  EXPECT_EQ(cudaSuccess, ocl::error_from_status(CL_RUNNING));
  EXPECT_EQ(cudaErrorLaunchFailure, ocl::error_from_status(CL_INVALID_VALUE));
  EXPECT_EQ(cudaErrorLaunchFailure, ocl::error_from_status(-12345));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, ocl::error_from_status(CL_OUT_OF_RESOURCES));
}

// The last row casts a number that is no enumerator: such a value gets a text of its own,
// different from the one for cudaErrorUnknown, and not a null pointer.
TEST(opencl_errors, texts_are_cudas) {
  struct row {
    cudaError_t error;
    const char *text;
  };
  const row rows[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidDeviceFunction, "invalid device function"},
      {cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"},
      {cudaErrorInvalidKernelImage, "device kernel image is invalid"},
      {cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {cudaErrorNotReady, "device not ready"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorUnknown, "unknown error"},
      {(cudaError_t)12345, "unrecognized error code"},
  };
  for (const row &r : rows) EXPECT_STREQ(r.text, cudaGetErrorString(r.error));
}

// A machine without any OpenCL platform, made by pointing the ICD loader at
// a folder of no drivers, in a process of its own: the loader reads its
// drivers once.
TEST(opencl_devices, none_at_all_is_no_device) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking it. A
  // plain fork would inherit whatever the loader had already read in this process, and the
  // variables set below would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so the changed environment never reaches the other tests, and the
  // exit code is the only result that comes back. The count starts at -1, so the check for 0 shows
  // that the call wrote it even while returning an error.
  EXPECT_EXIT(
      {
        setenv("OCL_ICD_VENDORS", "/nonexistent/opencl-vendors", 1);
        setenv("OCL_ICD_FILENAMES", "", 1);
        int count = -1;
        void *p = nullptr;
        bool ok = cudaGetDeviceCount(&count) == cudaErrorNoDevice && count == 0 &&
                  cudaSetDevice(0) == cudaErrorNoDevice && cudaMalloc(&p, 16) == cudaErrorNoDevice;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(opencl_runtime, devices_are_numbered_and_described) {
  int count = 0, current = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  // Valid numbers run from 0 to count - 1, so count itself is the first one refused. Neither
  // refused call may change the current device, which is why cudaGetDevice must still answer 0
  // below.
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(count));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(-1));
  // Reading the last error also clears it: two calls failed, yet one read is enough for the next
  // to give success.
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
  EXPECT_EQ(0, current);

  opencl_device_info info;
  cudaDeviceProp prop;
  ASSERT_EQ(cudaSuccess, opencl_device_text(0, &info));
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 0));
  EXPECT_EQ(cudaErrorInvalidDevice, opencl_device_text(count, &info));
  EXPECT_STREQ(info.device_name, prop.name);
  EXPECT_NE('\0', info.platform_name[0]);
  EXPECT_EQ(info.compute_units, prop.multiProcessorCount);
  // The two structs use different units: clock_mhz is in megahertz and clockRate in kilohertz, so
  // 1500 in one is 1500000 in the other.
  EXPECT_EQ(info.clock_mhz * 1000, prop.clockRate);
  EXPECT_EQ(info.global_mem_bytes, prop.totalGlobalMem);
  EXPECT_EQ(info.local_mem_bytes, prop.sharedMemPerBlock);
  EXPECT_EQ((int)info.max_work_group_size, prop.maxThreadsPerBlock);
  int major = 0, minor = 0;
  // The compute capability is taken from the device's OpenCL C version: a text starting with
  // "OpenCL C 1.2" gives major 1 and minor 2. Both numbers must be read, hence the 2, or the
  // comparisons below would run on the zeros set above.
  ASSERT_EQ(2, sscanf(info.c_version, "OpenCL C %d.%d", &major, &minor)) << info.c_version;
  EXPECT_EQ(major, prop.major);
  EXPECT_EQ(minor, prop.minor);
  int value = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0));
  EXPECT_EQ(prop.multiProcessorCount, value);
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMinor, 0));
  EXPECT_EQ(prop.minor, value);
  EXPECT_EQ(cudaSuccess, cudaDriverGetVersion(&value));
  EXPECT_EQ(0, value);
}

TEST_F(opencl_runtime, copies_of_every_kind_keep_their_offsets) {
  unsigned char *a = (unsigned char *)device(1000);
  unsigned char *b = (unsigned char *)device(1000);
  ASSERT_NE(a, b);
  // Every allocation starts on a multiple of 256 bytes, even though 1000, the size asked for, is
  // not one.
  EXPECT_EQ(0u, (uintptr_t)a % 256);
  EXPECT_EQ(0u, (uintptr_t)b % 256);
  std::vector<unsigned char> in(1000), out(1000, 0xEE);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a copy that lands a few bytes off
  // shows up. It begins 1, 8, 15 and wraps at index 37, where 260 becomes 4.
  for (int i = 0; i < 1000; i++) in[i] = (unsigned char)(i * 7 + 1);

  ASSERT_EQ(cudaSuccess, cudaMemset(a, 0x11, 1000));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(a + 100, in.data(), 300, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemset(a + 450, 0x5A, 50));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(out.data(), a, 1000, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 1000; i++) {
    // The three writes leave five ranges. Bytes 100 to 399 hold the start of the input, so byte
    // 100 is in[0], or 1, and byte 399 is in[299], or 46. Bytes 450 to 499 hold 0x5A, and what
    // lies before, between and after keeps 0x11, which shows that no write spilled over its ends.
    unsigned char want = i >= 100 && i < 400 ? in[i - 100] : i >= 450 && i < 500 ? 0x5A : 0x11;
    ASSERT_EQ(want, out[i]) << "byte " << i;
  }
  // Device to device between offsets, and the same through the pointers'
  // own kinds.
  ASSERT_EQ(cudaSuccess, cudaMemset(b, 0, 1000));
  // The source offset counts from a, whose input begins at byte 100. So a + 100 is in[0], and a +
  // 120 in the next copy is in[20], which is what the comparisons below look for.
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b + 8, a + 100, 16, cudaMemcpyDeviceToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b + 600, a + 120, 16, cudaMemcpyDefault));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b + 700, in.data() + 500, 16, cudaMemcpyDefault));
  std::vector<unsigned char> got(1000);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), b, 1000, cudaMemcpyDefault));
  EXPECT_EQ(0, memcmp(got.data() + 8, in.data(), 16));
  EXPECT_EQ(0, memcmp(got.data() + 600, in.data() + 20, 16));
  EXPECT_EQ(0, memcmp(got.data() + 700, in.data() + 500, 16));
  // Bytes 7 and 24 are the neighbours of the 16 bytes written at 8. They must still hold the zero
  // of the memset, so a copy rounded out to whole words or blocks would be noticed.
  EXPECT_EQ(0, got[7]);
  EXPECT_EQ(0, got[24]);
  std::vector<unsigned char> host(16);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(host.data(), in.data(), 16, cudaMemcpyHostToHost));
  EXPECT_EQ(0, memcmp(host.data(), in.data(), 16));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(host.data(), in.data() + 16, 16, cudaMemcpyDefault));
  EXPECT_EQ(0, memcmp(host.data(), in.data() + 16, 16));
  EXPECT_EQ(cudaSuccess, cudaFree(a));
  EXPECT_EQ(cudaSuccess, cudaFree(b));
}

TEST_F(opencl_runtime, bad_pointers_and_ranges_are_invalid_values) {
  unsigned char *a = (unsigned char *)device(64);
  unsigned char host[128] = {};
  struct row {
    const char *what;
    cudaError_t got;
    cudaError_t want;
  };
  // The calls run while the table is being filled, from top to bottom, and the loop afterwards
  // only compares results. Ranges are checked to the byte: 33 bytes from offset 32 end at 65, one
  // past the 64 allocated. The rows that free must fail, since later rows and the checks below
  // still use the allocation.
  const row rows[] = {
      {"past the end", cudaMemcpy(a + 32, host, 33, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
      {"read past the end", cudaMemcpy(host, a, 65, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"host pointer as device", cudaMemcpy(host, host + 64, 8, cudaMemcpyHostToDevice),
       cudaErrorInvalidValue},
      {"device pointer as host", cudaMemcpy(a, a, 8, cudaMemcpyHostToHost), cudaErrorInvalidValue},
      {"end of the allocation", cudaMemset(a + 64, 0, 1), cudaErrorInvalidValue},
      {"memset of host memory", cudaMemset(host, 0, 1), cudaErrorInvalidValue},
      {"unknown kind", cudaMemcpy(host, a, 8, (cudaMemcpyKind)7), cudaErrorInvalidMemcpyDirection},
      {"free inside", cudaFree(a + 4), cudaErrorInvalidValue},
      {"free of host memory", cudaFree(host), cudaErrorInvalidValue},
      {"zero bytes", cudaMemcpy(host, a, 0, cudaMemcpyDeviceToHost), cudaSuccess},
  };
  for (const row &r : rows) EXPECT_EQ(r.want, r.got) << r.what;
  // The table's last call, the copy of zero bytes, succeeded, so this also shows that a success
  // does not wipe an earlier error that nobody has read.
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaFree(a));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(host, a, 8, cudaMemcpyDeviceToHost)) << "freed";
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(a)) << "freed twice";
  // Starts out as a pointer that is not null, so the check below proves that a zero-byte
  // allocation writes null instead of leaving the variable alone.
  void *none = &host;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&none, 0));
  EXPECT_EQ(nullptr, none);
}

TEST_F(opencl_runtime, a_device_pointer_faults_on_the_host) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile unsigned char *a = (volatile unsigned char *)device(64);
  // The pointer is volatile so that the compiler keeps a load whose value is thrown away. The
  // pattern is empty because only the death counts, not any message printed with it. In the
  // threadsafe style the child runs the test from its start, so it makes its own allocation before
  // the read.
  EXPECT_DEATH((void)a[8], "");
}

TEST_F(opencl_runtime, freed_addresses_are_given_again_and_never_overlap) {
  void *a = device(1000), *b = device(300), *c = device(5000);
  EXPECT_EQ(cudaSuccess, cudaFree(b));
  void *d = device(200);
  EXPECT_EQ(b, d) << "the gap of a freed allocation is used again";
  // At 400 bytes this is more than the 300 that were freed, so it cannot fit in the old gap and
  // has to be placed elsewhere, without starting inside a block that is still live.
  void *e = device(400);
  for (void *p : {a, c, d}) {
    EXPECT_FALSE((uintptr_t)e >= (uintptr_t)p && (uintptr_t)e < (uintptr_t)p + 1000);
  }
  for (void *p : {a, c, d, e}) EXPECT_EQ(cudaSuccess, cudaFree(p));
}

TEST_F(opencl_runtime, a_stream_waits_for_an_event_of_another) {
  cudaStream_t first, second;
  cudaEvent_t written;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&first));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&second));
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&written, cudaEventDisableTiming));
  void *x = device(4), *y = device(4);
  unsigned int *host = host_block(1);
  // Both words start at zero so that a missing wait is visible: if second did not wait for first,
  // the zero would travel through y to the host instead of the chain's result.
  ASSERT_EQ(cudaSuccess, cudaMemset(x, 0, 4));
  ASSERT_EQ(cudaSuccess, cudaMemset(y, 0, 4));
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, first, x, SLOW_ROUNDS, 5u));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(written, first));
  // Holds only while the kernel is still running, which is why the chain must be long. With far
  // fewer rounds the event could finish before this query and the test would fail now and then.
  EXPECT_EQ(cudaErrorNotReady, cudaEventQuery(written));
  EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "not ready is no error";
  ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(second, written, 0));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(y, x, 4, cudaMemcpyDeviceToDevice, second));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(host, y, 4, cudaMemcpyDeviceToHost, second));
  // Only second is synchronized. The right value can reach the host only if its two copies waited
  // for the event, and for the same reason the event and first must be finished in the checks that
  // follow.
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(second));
  EXPECT_EQ(chain(SLOW_ROUNDS, 5), *host);
  EXPECT_EQ(cudaSuccess, cudaEventQuery(written));
  EXPECT_EQ(cudaSuccess, cudaEventSynchronize(written));
  EXPECT_EQ(cudaSuccess, cudaStreamQuery(first));

  cudaEvent_t never;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&never));
  // An event that was never recorded counts as complete, so a query succeeds and a stream told to
  // wait for it has nothing to wait for.
  EXPECT_EQ(cudaSuccess, cudaEventQuery(never)) << "an event never recorded";
  EXPECT_EQ(cudaSuccess, cudaStreamWaitEvent(first, never, 0));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(never));
  // A destroyed handle is answered with an error, as it is for streams further down. The handle
  // must therefore be recognized as no longer live.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventQuery(never));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventRecord(never, first));
  EXPECT_EQ(cudaErrorInvalidValue, cudaEventCreateWithFlags(&never, 0x4));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(written));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(first));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamQuery(first));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamDestroy(first));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(second));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(host));
}

TEST_F(opencl_runtime, the_null_stream_comes_after_every_stream_and_before_their_later_work) {
  cudaStream_t first, second;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&first));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&second));
  // The value passes through x, y and then the host word, with each step on a different stream.
  // All three words are cleared first and every launch below has its own seed, so neither a zero
  // nor the result of an earlier step can pass for the expected one.
  void *x = device(4), *y = device(4), *z = device(4);
  unsigned int *host = host_block(1);
  ASSERT_EQ(cudaSuccess, cudaMemset(x, 0, 4));
  ASSERT_EQ(cudaSuccess, cudaMemset(y, 0, 4));
  ASSERT_EQ(cudaSuccess, cudaMemset(z, 0, 4));
  // first's kernel, then the null stream's copy, then second's read.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, first, x, SLOW_ROUNDS, 9u));
  // The unfinished kernel belongs to first, yet the null stream reports not ready, because its
  // query covers the work of the other streams too.
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(0));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(y, x, 4, cudaMemcpyDeviceToDevice, 0));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(host, y, 4, cudaMemcpyDeviceToHost, second));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(second));
  EXPECT_EQ(chain(SLOW_ROUNDS, 9), *host);

  // The null stream's kernel, then a stream's copy; and a blocking copy
  // after a stream's kernel.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, (cudaStream_t)0, x, SLOW_ROUNDS, 11u));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(z, x, 4, cudaMemcpyDeviceToDevice, first));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(first));
  EXPECT_EQ(chain(SLOW_ROUNDS, 11), read_word(z));
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, second, x, SLOW_ROUNDS, 13u));
  EXPECT_EQ(chain(SLOW_ROUNDS, 13), read_word(x));

  // A stream made after the null stream's work still follows it.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, (cudaStream_t)0, x, SLOW_ROUNDS, 17u));
  cudaStream_t late;
  // The new stream has no work of its own to follow, so it has to take over the wait for the null
  // stream's kernel when it is created or first used. Otherwise the copy could pick up the result
  // of seed 13.
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&late));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(host, x, 4, cudaMemcpyDeviceToHost, late));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(late));
  EXPECT_EQ(chain(SLOW_ROUNDS, 17), *host);

  // A stream destroyed with its work unfinished: the null stream still
  // comes after that work.
  cudaStream_t doomed;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&doomed));
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, doomed, x, SLOW_ROUNDS, 19u));
  // Destroying the stream neither cancels its kernel nor drops it from what the null stream waits
  // for. The handle is gone from here on, which is why the loop at the end leaves it out.
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(doomed));
  EXPECT_EQ(chain(SLOW_ROUNDS, 19), read_word(x));
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  for (cudaStream_t s : {first, second, late}) EXPECT_EQ(cudaSuccess, cudaStreamDestroy(s));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(host));
}

TEST_F(opencl_runtime, a_streams_work_runs_in_the_order_issued) {
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  unsigned char *x = (unsigned char *)device(64);
  unsigned int *host = host_block(2);
  // Each later command touches what an earlier one wrote, so a swap of neighbours changes a
  // checked word. The kernel goes first because it is slow: commands that did not wait for it
  // would overtake it.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, stream, x, SLOW_ROUNDS, 29u));
  ASSERT_EQ(cudaSuccess, cudaMemsetAsync(x + 1, 0xAB, 2, stream));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(x + 8, x, 4, cudaMemcpyDeviceToDevice, stream));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(host, x, 8, cudaMemcpyDefault, stream));
  ASSERT_EQ(cudaSuccess, cudaMemsetAsync(x, 0, 4, stream));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  // The memset covers bytes 1 and 2 of the word, which are bits 8 to 23 on a little-endian device,
  // and the outer two bytes stay from the chain. A result of 0x12345678 would become 0x12ABAB78.
  // Both copies were issued before x was cleared, so they keep this value while x ends as zero.
  const unsigned int want = (chain(SLOW_ROUNDS, 29) & 0xFF0000FFu) | 0x00ABAB00u;
  EXPECT_EQ(want, host[0]);
  EXPECT_EQ(want, read_word(x + 8));
  EXPECT_EQ(0u, read_word(x));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(host));
}

TEST_F(opencl_runtime, asynchronous_copies_of_other_host_memory_behave_as_cudas) {
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  void *x = device(4), *y = device(4);
  // The slow kernel holds back both copies. That leaves time for word to be overwritten before the
  // device could have read it, and makes a copy into back that returned early show up as 0.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, stream, x, SLOW_ROUNDS, 3u));
  // From memory of no cudaHostAlloc: the bytes as they were at the call.
  unsigned int word = 0xCAFEF00Du;
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(y, &word, 4, cudaMemcpyHostToDevice, stream));
  word = 0;
  // Into such memory: back when the copy is made.
  unsigned int back = 0;
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(&back, x, 4, cudaMemcpyDeviceToHost, stream));
  EXPECT_EQ(chain(SLOW_ROUNDS, 3), back);
  EXPECT_EQ(0xCAFEF00Du, read_word(y));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream));
}

TEST_F(opencl_runtime, a_copy_into_host_alloc_memory_returns_before_it_is_made) {
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  void *x = device(4);
  unsigned int *host = host_block(1);
  *host = 0;
  ASSERT_EQ(cudaSuccess,
            opencl_launch("slow_chain", dim3(1), dim3(1), 0, stream, x, SLOW_ROUNDS, 21u));
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(host, x, 4, cudaMemcpyDeviceToHost, stream));
  // This is the proof that the copy returned early: the kernel it has to follow is still running.
  // Until the synchronize below, the host word must not be read.
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(stream));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  EXPECT_EQ(chain(SLOW_ROUNDS, 21), *host);
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(host));
  // The address of a local variable was not given out by cudaHostAlloc, so it is refused instead
  // of being released.
  EXPECT_EQ(cudaErrorInvalidValue, cudaFreeHost((void *)&stream));
}

TEST_F(opencl_runtime, launches_pass_pointers_scalars_u64_and_structs) {
  const int threads = 8;
  unsigned int *out = (unsigned int *)device(threads * 6 * 4);
  const unsigned long long wide = 0x123456789ABCDEF0ull;
  const int96 s = {0x11111111u, 0x22222222u, 0x33333333u};
  // Two blocks of four make eight work-items, each writing a row of six words: 8 * 6 * 4 = 192
  // bytes. The argument types decide the sizes passed, so the suffix on 40u and the 64-bit type of
  // wide matter.
  ASSERT_EQ(cudaSuccess,
            opencl_launch("write_args", dim3(2), dim3(4), 0, (cudaStream_t)0, out, 40u, wide, s));
  std::vector<unsigned int> got(threads * 6);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost));
  for (int i = 0; i < threads; i++) {
    // Row 3 starts with 40 + 3 = 43. The 64-bit value follows with its low half first, 0x9ABCDEF0
    // and then 0x12345678, as the kernel splits it.
    const unsigned int want[6] = {40u + i, 0x9ABCDEF0u, 0x12345678u, s.d0, s.d1, s.d2};
    for (int j = 0; j < 6; j++) EXPECT_EQ(want[j], got[i * 6 + j]) << "row " << i << " word " << j;
  }

  unsigned int *in = (unsigned int *)device(4);
  const unsigned int forty_two = 42;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(in, &forty_two, 4, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, in));
  EXPECT_EQ(42u, read_word(out));
  ASSERT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, nullptr));
  EXPECT_EQ(7u, read_word(out));
  // A null pointer with a type is a different argument type from the nullptr literal used above.
  // Both have to reach the kernel as a null buffer, which it answers with 7.
  const unsigned int *none = nullptr;
  ASSERT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, none));
  EXPECT_EQ(7u, read_word(out));
}

TEST_F(opencl_runtime, the_grid_and_the_block_are_the_global_and_local_sizes) {
  // The grid counts blocks while OpenCL's global size counts work-items, so the launch has to
  // multiply them: 2 * 4 = 8 across and 3 * 2 = 6 down, the width and height below.
  const dim3 grid(2, 3), block(4, 2);
  const unsigned int width = 8, height = 6;
  unsigned int *out = (unsigned int *)device(width * height * 4);
  // A word that no work-item wrote would still read 0xFFFFFFFF, a value the kernel cannot give
  // with groups and local positions this small.
  ASSERT_EQ(cudaSuccess, cudaMemset(out, 0xFF, width * height * 4));
  ASSERT_EQ(cudaSuccess, opencl_launch("positions", grid, block, 0, (cudaStream_t)0, out));
  std::vector<unsigned int> got(width * height);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost));
  for (unsigned int y = 0; y < height; y++) {
    for (unsigned int x = 0; x < width; x++) {
      // Packs group x, group y, local x and local y, one byte each from the lowest up. At x = 6, y
      // = 5 these are 1, 2, 2 and 1, so the word is 0x01020201. Unequal sizes in the two
      // directions make swapped axes show.
      unsigned int want = x / 4 | (y / 2) << 8 | (x % 4) << 16 | (y % 2) << 24;
      EXPECT_EQ(want, got[y * width + x]) << x << "," << y;
    }
  }
}

TEST_F(opencl_runtime, launches_that_cannot_run_say_why) {
  unsigned int *out = (unsigned int *)device(64);
  unsigned int host = 0;
  int max_threads = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&max_threads, cudaDevAttrMaxThreadsPerBlock, 0));
  cudaStream_t gone;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&gone));
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(gone));
  const cudaStream_t null_stream = 0;
  struct row {
    const char *what;
    int got;
    cudaError_t want;
  };
  // As in the table of bad copies, the launches run in order while the table is built. The
  // destroyed stream must stay the last row, because the checks after the loop expect its error to
  // be the one remembered. A pointer argument must be the start of an allocation: out + 1, four
  // bytes in, is refused although it lies inside one.
  const row rows[] = {
      {"unknown kernel", opencl_launch("no_such_kernel", dim3(1), dim3(1), 0, null_stream, out),
       cudaErrorInvalidDeviceFunction},
      {"inside an allocation",
       opencl_launch("optional_input", dim3(1), dim3(1), 0, null_stream, out + 1, out),
       cudaErrorInvalidValue},
      {"host pointer",
       opencl_launch("optional_input", dim3(1), dim3(1), 0, null_stream, &host, out),
       cudaErrorInvalidValue},
      {"too few arguments", opencl_launch("optional_input", dim3(1), dim3(1), 0, null_stream, out),
       cudaErrorInvalidValue},
      {"a u64 for a u32",
       opencl_launch("slow_chain", dim3(1), dim3(1), 0, null_stream, out, 1ull, 2u),
       cudaErrorInvalidValue},
      {"dynamic shared memory",
       opencl_launch("optional_input", dim3(1), dim3(1), 16, null_stream, out, out),
       cudaErrorInvalidValue},
      {"empty grid", opencl_launch("optional_input", dim3(0), dim3(1), 0, null_stream, out, out),
       cudaErrorInvalidConfiguration},
      {"block too large",
       opencl_launch("optional_input", dim3(1), dim3(2 * max_threads), 0, null_stream, out, out),
       cudaErrorInvalidConfiguration},
      {"destroyed stream", opencl_launch("optional_input", dim3(1), dim3(1), 0, gone, out, out),
       cudaErrorInvalidResourceHandle},
  };
  for (const row &r : rows) EXPECT_EQ(r.want, r.got) << r.what;
  // The last launch's error is the last error, until it is read.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaPeekAtLastError());
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(opencl_runtime, a_program_that_does_not_build_fails_its_launches) {
  const char broken[] = "__kernel void write_args(__global uint *out) { out[0] = nonsense; }\n";
  // The override itself reports nothing; the text is compiled when a launch or
  // opencl_program_prepare needs it, and the failure comes out there.
  opencl_program_override(broken, sizeof broken - 1);
  unsigned int *out = (unsigned int *)device(64);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cudaErrorNoKernelImageForDevice,
            opencl_launch("write_args", dim3(1), dim3(1), 0, (cudaStream_t)0, out));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("do not build")) << log;
  EXPECT_NE(std::string::npos, log.find("nonsense")) << "the build log: " << log;
  EXPECT_EQ(cudaErrorNoKernelImageForDevice, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  ::testing::internal::CaptureStderr();
  // The failed build is remembered: the second launch returns the same error, but prints nothing.
  // The error is not sticky, though, since the read in between cleared it, unlike one from a
  // command that failed on the device.
  EXPECT_EQ(cudaErrorNoKernelImageForDevice,
            opencl_launch("write_args", dim3(1), dim3(1), 0, (cudaStream_t)0, out));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << "the log once";
  EXPECT_EQ(cudaErrorNoKernelImageForDevice, opencl_program_prepare());
  // A null text brings back the built-in program and drops the remembered failure, so no reset is
  // needed before the next build.
  opencl_program_override(nullptr, 0);
  EXPECT_EQ(cudaSuccess, opencl_program_prepare());
  EXPECT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, nullptr));
  EXPECT_EQ(7u, read_word(out));
}

TEST_F(opencl_runtime, an_override_replaces_the_program_at_once) {
  unsigned int *out = (unsigned int *)device(64);
  ASSERT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, nullptr));
  EXPECT_EQ(7u, read_word(out));
  const char other[] =
      "__kernel void optional_input(__global uint *out, __global const uint *in) {\n"
      "  out[0] = in == 0 ? 99u : in[0];\n"
      "}\n";
  opencl_program_override(other, sizeof other - 1);
  ASSERT_EQ(cudaSuccess,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0, out, nullptr));
  EXPECT_EQ(99u, read_word(out));
  // The override stands in for the whole program and is not merged with it: write_args, which the
  // built-in text has, is now unknown.
  EXPECT_EQ(cudaErrorInvalidDeviceFunction, opencl_launch("write_args", dim3(1), dim3(1), 0,
                                                          (cudaStream_t)0, out, 1u, 2ull, int96{}));
}

// The cache of the tests: in memory, with every store counted.
std::map<std::string, std::string> cached;
// Counts calls, not entries: storing again under a key already present raises this while the map
// keeps its size.
int stores = 0;

// Returns 0 when the key is found and 1 when it is not, in which case data and size are left as
// they were. The bytes are a malloc copy that nothing here keeps or frees, so it belongs to the
// caller, and the map's own entry can change later without touching it.
int cache_load(const char *key, void **data, size_t *size) {
  auto it = cached.find(key);
  if (it == cached.end()) return 1;
  *data = malloc(it->second.size());
  memcpy(*data, it->second.data(), it->second.size());
  *size = it->second.size();
  return 0;
}

void cache_store(const char *key, const void *data, size_t size) {
  // The size is given explicitly because a program binary may hold zero bytes, where a plain C
  // string would end. An entry already under this key is replaced.
  cached[key] = std::string((const char *)data, size);
  stores++;
}

TEST_F(opencl_runtime, a_second_start_loads_the_program_it_stored) {
  cached.clear();
  stores = 0;
  const opencl_program_cache hooks = {cache_load, cache_store};
  opencl_set_program_cache(&hooks);
  unsigned int *out = (unsigned int *)device(64);
  int built = -1, loaded = -1;
  // The launch is what makes the runtime load or build its program, so the counters are read after
  // it. An ASSERT in here leaves only the lambda, not the test, which then goes on to the checks
  // that follow.
  auto start = [&](unsigned int *buffer) {
    ASSERT_EQ(cudaSuccess, opencl_launch("optional_input", dim3(1), dim3(1), 0, (cudaStream_t)0,
                                         buffer, nullptr));
    EXPECT_EQ(7u, read_word(buffer));
    opencl_program_stats(&built, &loaded);
  };
  start(out);
  EXPECT_EQ(1, built);
  EXPECT_EQ(0, loaded);
  ASSERT_EQ(1, stores);
  const std::string key = cached.begin()->first;
  // Seven characters of "opencl-" and sixteen hexadecimal digits make 23; the digits are searched
  // from index 7, just past the prefix.
  EXPECT_EQ(23u, key.size()) << key;
  EXPECT_EQ(0u, key.find("opencl-")) << key;
  EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789abcdef", 7)) << key;

  // A reset plays the part of a new process: it drops the built program, sets the counters back to
  // zero and invalidates the buffer, which has to be allocated again. The cache hooks stay, so the
  // next launch finds the stored binary.
  opencl_runtime_reset();
  out = (unsigned int *)device(64);
  start(out);
  EXPECT_EQ(0, built) << "a second start compiles nothing";
  EXPECT_EQ(1, loaded);
  EXPECT_EQ(1, stores);

  // A damaged binary: built again from source and stored again.
  cached[key] = "not a program binary";
  opencl_runtime_reset();
  out = (unsigned int *)device(64);
  start(out);
  EXPECT_EQ(1, built);
  EXPECT_EQ(0, loaded);
  EXPECT_EQ(2, stores);
  EXPECT_NE("not a program binary", cached[key]);

  // Another text is another key.
  const char other[] =
      "__kernel void optional_input(__global uint *out, __global const uint *in) {\n"
      "  out[0] = in == 0 ? 7u : in[0] + 1u;\n"
      "}\n";
  // This text differs only in the branch for a real input, so a null input still gives 7 and start
  // can check it unchanged. Without a reset in between the buffer stays valid and the build
  // counter goes on from 1 to 2.
  opencl_program_override(other, sizeof other - 1);
  start(out);
  EXPECT_EQ(2, built);
  EXPECT_EQ(2u, cached.size());
}

TEST(opencl_cache_key, depends_on_everything_the_binary_does) {
  const std::string base = ocl::opencl_program_key("p", "d", "v", "r", "-o", "text", 4);
  EXPECT_EQ(base, ocl::opencl_program_key("p", "d", "v", "r", "-o", "text", 4));
  // Each row changes one part against the base, so a part left out of the key would give an equal
  // string. The row with length 3 keeps the text and shortens only its size. The last row moves
  // "d" into the first part: simply joined, "pd" and "" would read the same as "p" and "d".
  const std::string others[] = {
      ocl::opencl_program_key("q", "d", "v", "r", "-o", "text", 4),
      ocl::opencl_program_key("p", "e", "v", "r", "-o", "text", 4),
      ocl::opencl_program_key("p", "d", "w", "r", "-o", "text", 4),
      ocl::opencl_program_key("p", "d", "v", "s", "-o", "text", 4),
      ocl::opencl_program_key("p", "d", "v", "r", "-p", "text", 4),
      ocl::opencl_program_key("p", "d", "v", "r", "-o", "texT", 4),
      ocl::opencl_program_key("p", "d", "v", "r", "-o", "text", 3),
      // The parts do not run together.
      ocl::opencl_program_key("pd", "", "v", "r", "-o", "text", 4),
  };
  for (const std::string &k : others) EXPECT_NE(base, k);
}

TEST_F(opencl_runtime, two_threads_launch_the_same_kernel_with_their_own_arguments) {
  const int launches = 200;
  // Arguments set on an OpenCL kernel object stay there until the next launch sets them, so
  // setting and enqueueing must not mix between threads. The bases 1000 and 5000 with 200 launches
  // give the values 1000 to 1199 and 5000 to 5199, which never meet, so an argument taken from the
  // other thread is caught.
  auto worker = [&](unsigned int base, bool *ok) {
    cudaStream_t stream;
    unsigned int *out = nullptr;
    *ok = cudaStreamCreate(&stream) == cudaSuccess &&
          cudaMalloc((void **)&out, launches * 6 * 4) == cudaSuccess;
    for (int i = 0; i < launches && *ok; i++) {
      *ok = opencl_launch("write_args", dim3(1), dim3(1), 0, stream, out, base + i,
                          (unsigned long long)base << 32 | i,
                          int96{base, (unsigned int)i, 0}) == cudaSuccess;
      // A vector is ordinary host memory, not a cudaHostAlloc block, so the asynchronous copy
      // returns only when the bytes are there. That is why the row is read at once, with no
      // synchronize. For base 1000 and i = 3 it holds 1003, 3, 1000, 1000, 3 and 0.
      std::vector<unsigned int> row(6);
      *ok = *ok &&
            cudaMemcpyAsync(row.data(), out, 24, cudaMemcpyDeviceToHost, stream) == cudaSuccess &&
            row[0] == base + i && row[1] == (unsigned int)i && row[2] == base && row[3] == base &&
            row[4] == (unsigned int)i;
    }
    cudaStreamDestroy(stream);
  };
  bool ok_a = false, ok_b = false;
  std::thread a(worker, 1000u, &ok_a), b(worker, 5000u, &ok_b);
  // The flags are written by the threads without a lock, so they may be read only after both
  // joins.
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

// A command that fails on the device, as a faulting kernel does: a barrier
// behind an event that the test fails.
struct failed_wait : ocl::command {
  // The wait list handed in is ignored and the barrier waits for gate alone. Its own event goes
  // back to the caller, which can then track it like that of any other command.
  cl_int enqueue(cl_command_queue queue, cl_uint, const cl_event *, cl_event *event) override {
    return clEnqueueBarrierWithWaitList(queue, 1, &gate, event);
  }
  // Must hold a live event before the command is submitted, since enqueue reads it then. The test
  // creates it and releases it.
  cl_event gate;
};

TEST_F(opencl_runtime, a_failed_command_poisons_every_later_call_until_a_reset) {
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  void *x = device(16);
  failed_wait cmd;
  {
    ocl::runtime_state &s = ocl::state();
    // The lock is held for submit_locked and ends with the block. The runtime calls that follow
    // run without it, as a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(s.m);
    cl_int rc = CL_SUCCESS;
    // A user event stays unfinished until its status is set by hand, so the barrier, and with it
    // the stream, is pending for as long as the test wants.
    cmd.gate = clCreateUserEvent(stream->ctx->context, &rc);
    ASSERT_EQ(CL_SUCCESS, rc);
    ASSERT_EQ(cudaSuccess, ocl::submit_locked(stream->ctx, stream, cmd, {}, nullptr));
  }
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(stream));
  // A negative status ends the event as failed, and OpenCL passes the failure on to the commands
  // waiting for it. It has to be set before the release below, after which the test no longer owns
  // the event.
  clSetUserEventStatus(cmd.gate, -1);
  clReleaseEvent(cmd.gate);
  EXPECT_EQ(cudaErrorLaunchFailure, cudaStreamSynchronize(stream));
  unsigned int host = 0;
  cudaEvent_t event;
  EXPECT_EQ(cudaErrorLaunchFailure, cudaMemcpy(&host, x, 4, cudaMemcpyDeviceToHost));
  EXPECT_EQ(cudaErrorLaunchFailure, cudaMemset(x, 0, 4));
  EXPECT_EQ(cudaErrorLaunchFailure, cudaEventCreate(&event));
  EXPECT_EQ(cudaErrorLaunchFailure,
            opencl_launch("optional_input", dim3(1), dim3(1), 0, stream, x, nullptr));
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
  // An ordinary error is cleared by the first read; this one stays however often it is read,
  // because the device's state is lost. Only the reset below ends it, and the stream and buffer
  // made before go with it.
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError()) << "sticky";
  opencl_runtime_reset();
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaEventCreate(&event));
}

TEST_F(opencl_runtime, a_reset_releases_everything) {
  cudaStream_t stream;
  cudaEvent_t event;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&event));
  void *x = device(64);
  ASSERT_EQ(cudaSuccess, opencl_launch("optional_input", dim3(1), dim3(1), 0, stream, x, nullptr));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(event, stream));
  // Nothing was synchronized after the launch and the record, so the reset may meet work still
  // under way. Afterwards the old stream, event and pointer are refused with errors, and the count
  // of builds is zero again although the launch had needed a program.
  opencl_runtime_reset();
  unsigned int host = 0;
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamQuery(stream));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventQuery(event));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(&host, x, 4, cudaMemcpyDeviceToHost));
  int built = -1;
  // Either output may be null when only the other counter is wanted.
  opencl_program_stats(&built, nullptr);
  EXPECT_EQ(0, built);
}

}  // namespace
