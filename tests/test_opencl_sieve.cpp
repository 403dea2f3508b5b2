// The device sieve's own text compiled as OpenCL C by the OpenCL device
// this machine has (PoCL on the CPU here) and run through the OpenCL API
// directly: its survivors are the host sieve's for the same primes (also
// where the class ends inside a segment, and in segments wholly after it),
// every block's survivors add up to the launch's 64-bit count across the
// low word's carry, the device's first strikes are the host's and a wrong
// table shows in the failure count, and the work-group prefix sums give a
// serial scan's results for any work-group size. And a GPU kernel's
// sieved twin puts its factors in their rows.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/device_lang.h"
#include "gpu/sieve_device.h"
#include "host/sieve/sieve.h"
#include "params.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

namespace {

// The sieve's units as the OpenCL build embeds them, and a kernel of the
// test's own over the prefix sums: each work-item's two sums, the count of
// its flag and the totals, the calls following each other directly.
const char kProgramText[] =
    "#include \"gpu/sieve_device_record.cu\"\n"
    "#include \"gpu/sieve_device_first.cu\"\n"
    "__kernel void scan_check(__global const uint *values, __global uint *out) {\n"
    "  __local uint words[BLOCK_SCAN_LOCAL_WORDS(1024)];\n"
    "  const uint t = get_local_id(0);\n"
    "  uint total_a, total_b, total_c;\n"
    "  const uint a = block_exclusive_sum(values[t], &total_a, words);\n"
    "  const uint b = block_exclusive_sum(values[t] ^ 0x55u, &total_b, words);\n"
    "  const uint c = block_exclusive_count(values[t] & 1u, &total_c, words);\n"
    "  out[6 * t] = a;\n"
    "  out[6 * t + 1] = total_a;\n"
    "  out[6 * t + 2] = b;\n"
    "  out[6 * t + 3] = total_b;\n"
    "  out[6 * t + 4] = c;\n"
    "  out[6 * t + 5] = total_c;\n"
    "}\n"
    // A GPU kernel's sieved twin over an arithmetic of the test's own, in
    // which the candidates of k = 3 (mod 7) are the factors and q is k, and
    // the factor's recording as the kernels' common code makes it (without
    // the found list).
    "TF_HD int residue_is_one(const u32 r[3]) { return r[0] == 1 && r[1] == 0 && r[2] == 0; }\n"
    "TF_HD void record_factor(DEV_GLOBAL u32 *d_RES, u32 row, u32 w_hi, u32 w_mid, u32 w_lo) {\n"
    "  DEV_GLOBAL u32 *r = d_RES + row * RES_ROW_WORDS;\n"
    "  const u32 slot = atomic_add((volatile DEV_GLOBAL u32 *)&r[0], 1u);\n"
    "  if (slot < RES_MAX_FACTORS) {\n"
    "    r[1 + 3 * slot] = w_hi;\n"
    "    r[2 + 3 * slot] = w_mid;\n"
    "    r[3 + 3 * slot] = w_lo;\n"
    "  }\n"
    "}\n"
    "TF_HD void every_seventh(u32 exp, u64 k, int exp_low_bits, int e, u32 r[3], u32 q[3]) {\n"
    "  r[0] = k % 7 == 3 ? 1u : 2u + exp + (u32)(exp_low_bits + e);\n"
    "  r[1] = r[2] = 0;\n"
    "  q[0] = (u32)k;\n"
    "  q[1] = (u32)(k >> 32);\n"
    "  q[2] = 0;\n"
    "}\n"
    "#include \"gpu/sieve_kernel.h\"\n"
    "DEFINE_SIEVED_KERNEL(every_seventh_kernel, every_seventh)\n";

struct opencl_state {
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_device_id device = nullptr;
  std::string problem;  // why there is no program: the test then skips or fails
  bool build_failed = false;
};

opencl_state *g_cl = nullptr;

void open_device(opencl_state *s) {
  cl_platform_id platforms[8];
  cl_uint platform_count = 0;
  if (clGetPlatformIDs(8, platforms, &platform_count) != CL_SUCCESS || platform_count == 0) {
    s->problem = "no OpenCL platform";
    return;
  }
  for (cl_uint i = 0; i < platform_count && s->device == nullptr; i++) {
    cl_uint n = 0;
    if (clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, 1, &s->device, &n) != CL_SUCCESS) {
      s->device = nullptr;
    }
  }
  if (s->device == nullptr) {
    s->problem = "no OpenCL device";
    return;
  }
  cl_int err = CL_SUCCESS;
  s->context = clCreateContext(nullptr, 1, &s->device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    s->problem = "no context";
    return;
  }
  s->queue = clCreateCommandQueue(s->context, s->device, 0, &err);
  const char *text = kProgramText;
  s->program = clCreateProgramWithSource(s->context, 1, &text, nullptr, &err);
  const std::string options = std::string("-cl-std=CL1.2 -I ") + TOVRIK_SOURCE_DIR;
  if (clBuildProgram(s->program, 1, &s->device, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
    size_t size = 0;
    clGetProgramBuildInfo(s->program, s->device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(s->program, s->device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
    s->problem = "the build failed:\n" + log;
    s->build_failed = true;
  }
}

class OpenclSieve : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(sieve_setup(), 0);
    sieve_set_threads(1);
    if (g_cl == nullptr) {
      g_cl = new opencl_state;
      open_device(g_cl);
    }
  }
  static void TearDownTestSuite() { sieve_release(); }
  void SetUp() override {
    // A machine without OpenCL skips; a text the device cannot build fails.
    ASSERT_FALSE(g_cl->build_failed) << g_cl->problem;
    if (!g_cl->problem.empty()) GTEST_SKIP() << g_cl->problem;
  }
};

// A device buffer that frees itself.
struct cl_buffer {
  cl_mem mem = nullptr;
  cl_buffer(size_t bytes, const void *data) {
    cl_int err = CL_SUCCESS;
    mem = clCreateBuffer(g_cl->context, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0),
                         bytes, const_cast<void *>(data), &err);
    EXPECT_EQ(err, CL_SUCCESS);
  }
  ~cl_buffer() {
    if (mem != nullptr) clReleaseMemObject(mem);
  }
  template <typename T>
  std::vector<T> read(size_t count) const {
    std::vector<T> out(count);
    EXPECT_EQ(clEnqueueReadBuffer(g_cl->queue, mem, CL_TRUE, 0, count * sizeof(T), out.data(), 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    return out;
  }
};

// Runs kernel `name` with its arguments (a value's bytes, or a buffer) over
// `groups` work-groups of `local` work-items.
struct cl_arg {
  size_t size;
  const void *value;
};
template <typename T>
cl_arg by_value(const T &v) {
  return cl_arg{sizeof(T), &v};
}
cl_arg buffer(const cl_buffer &b) { return cl_arg{sizeof(cl_mem), &b.mem}; }

void run_kernel(const char *name, const std::vector<cl_arg> &args, size_t groups, size_t local) {
  cl_int err = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(g_cl->program, name, &err);
  ASSERT_EQ(err, CL_SUCCESS) << name;
  for (size_t i = 0; i < args.size(); i++) {
    ASSERT_EQ(clSetKernelArg(kernel, (cl_uint)i, args[i].size, args[i].value), CL_SUCCESS)
        << name << " argument " << i;
  }
  const size_t global = groups * local;
  EXPECT_EQ(
      clEnqueueNDRangeKernel(g_cl->queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr),
      CL_SUCCESS)
      << name;
  EXPECT_EQ(clFinish(g_cl->queue), CL_SUCCESS);
  clReleaseKernel(kernel);
}

// A class's tables as the class runner makes them.
struct class_tables {
  std::vector<uint32_t> primes, k_init;
  std::vector<uint64_t> reciprocals;
  uint32_t small = 0;
  int count = 0;
};

class_tables tables_of(unsigned int exp, uint64_t k_start, int sieve_primes) {
  class_tables t;
  t.primes.resize(sieve_primes);
  t.k_init.resize(sieve_primes);
  t.reciprocals.resize(sieve_primes);
  t.count = sieve_device_primes(sieve_primes, t.primes.data(), t.reciprocals.data(), &t.small);
  EXPECT_TRUE(sieve_device_first_strikes(exp, k_start, sieve_primes, t.k_init.data()));
  t.primes.resize(t.count);
  t.k_init.resize(t.count);
  t.reciprocals.resize(t.count);
  return t;
}

// The launch's scalars for a class's tables: positions first to last of
// the class at k_start, a factor in row (position - first) mod rows.
device_sieve_params sieve_params(unsigned int exp, uint64_t k_start, uint64_t first, uint64_t last,
                                 const class_tables &t, uint32_t rows) {
  device_sieve_params s = {};
  s.k_start = k_start;
  s.first_position = first;
  s.last_position = last;
  s.exp = exp;
  s.prime_count = (uint32_t)t.count;
  s.small_primes = t.small;
  s.rows = rows;
  return s;
}

// The host sieve's survivors among class positions [0, positions).
std::vector<uint64_t> host_survivors(unsigned int exp, uint64_t k_start, int sieve_primes,
                                     uint64_t positions) {
  sieve_start_class(exp, k_start, sieve_primes);
  std::vector<uint64_t> got;
  uint64_t first = 0;
  const int count = 4096;
  while (got.empty() || got.back() < positions) {
    std::vector<uint32_t> batch(count);
    int filled = sieve_fill_batch(count, batch.data(), sieve_primes, UINT32_MAX);
    for (int e = 0; e < filled; e++) got.push_back(first + batch[e]);
    first += (uint64_t)batch[count - 1] + 1;
  }
  while (!got.empty() && got.back() >= positions) got.pop_back();
  return got;
}

struct sieve_case {
  const char *what;
  const char *kernel;
  size_t local;  // the kernel's work-group size
  int sieve_primes;
  uint64_t class_offset;  // of k_start in its multiple of CLASS_COUNT
  uint64_t first_segment;
  unsigned int segments;
  uint64_t last_position;  // counted from the class's position 0
  uint64_t candidates_before;
};

const uint64_t kBits = DEVICE_SIEVE_BITS;
const sieve_case kSieveCases[] = {
    {"250 primes, two segments", "device_sieve_record_1", THREADS_PER_BLOCK, 250, 1, 0, 2,
     UINT64_MAX, 0},
    {"5000 primes, the class ending in mid segment, a segment after it", "device_sieve_record_1",
     THREADS_PER_BLOCK, 5000, 9, 0, 3, kBits + 12345, 0},
    {"25000 primes from a later segment", "device_sieve_record_1", THREADS_PER_BLOCK, 25000, 29, 2,
     2, UINT64_MAX, 0},
    {"25000 primes, the class ending on a segment's first position", "device_sieve_record_1",
     THREADS_PER_BLOCK, 25000, 41, 1, 2, 2 * kBits, 0},
    {"25000 primes in groups of 8", "device_sieve_record_8", THREADS_PER_BLOCK / 8, 25000, 1, 0, 2,
     kBits + 99999, 0},
    {"the count's low word carries into the high word", "device_sieve_record_1", THREADS_PER_BLOCK,
     250, 5, 0, 2, UINT64_MAX, 0x1FFFFF000ull},
};

TEST_F(OpenclSieve, SurvivorsAreTheHostSievesOnceAndTheirCountAddsUp) {
  const unsigned int exp = 66362159;
  const uint64_t k_base = 4000000000ull / CLASS_COUNT * CLASS_COUNT;
  for (const sieve_case &c : kSieveCases) {
    SCOPED_TRACE(c.what);
    const uint64_t k_start = k_base + c.class_offset;
    const class_tables t = tables_of(exp, k_start, c.sieve_primes);
    const uint64_t first = c.first_segment * kBits;
    const size_t positions = (size_t)c.segments * kBits;
    cl_buffer primes(t.count * sizeof(uint32_t), t.primes.data());
    cl_buffer reciprocals(t.count * sizeof(uint64_t), t.reciprocals.data());
    cl_buffer k_init(t.count * sizeof(uint32_t), t.k_init.data());
    const std::vector<uint32_t> zeros(positions, 0);
    cl_buffer tested(positions * sizeof(uint32_t), zeros.data());
    cl_buffer d_RES(RES_ROW_WORDS * sizeof(uint32_t), zeros.data());
    cl_buffer candidates(sizeof(uint64_t), &c.candidates_before);
    const device_sieve_params s = sieve_params(exp, k_start, first, c.last_position, t, 1);
    run_kernel(c.kernel,
               {by_value(s), buffer(primes), buffer(reciprocals), buffer(k_init), buffer(d_RES),
                buffer(candidates), buffer(tested)},
               c.segments, c.local);
    const std::vector<uint32_t> got = tested.read<uint32_t>(positions);
    std::vector<uint64_t> expected;
    for (uint64_t j : host_survivors(exp, k_start, c.sieve_primes, first + positions)) {
      if (j >= first && j <= c.last_position) expected.push_back(j);
    }
    std::vector<uint64_t> listed;
    size_t twice = 0;
    for (size_t i = 0; i < positions; i++) {
      if (got[i] > 1) twice++;
      if (got[i] != 0) listed.push_back(first + i);
    }
    EXPECT_EQ(twice, 0u) << "positions tested more than once";
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(candidates.read<uint64_t>(1)[0], c.candidates_before + expected.size());
  }
}

// The summing tester hands each block's positions (counted from the
// launch's first) to one 64-bit sum per block, added in 32-bit halves: the
// last block's sum crosses 2^32.
TEST_F(OpenclSieve, SummingKernelsAddUpEachBlocksPositions) {
  const unsigned int exp = 66362159;
  const int sieve_primes = 25000;
  const uint64_t k_start = 4000000000ull / CLASS_COUNT * CLASS_COUNT + 37;
  const unsigned int segments = 3;
  const uint64_t first = 5 * kBits, last = 8 * kBits - 1000;
  const class_tables t = tables_of(exp, k_start, sieve_primes);
  std::vector<uint64_t> expected(segments, 0);
  for (uint64_t j : host_survivors(exp, k_start, sieve_primes, first + segments * kBits)) {
    if (j >= first && j <= last) expected[(j - first) / kBits] += j - first;
  }
  ASSERT_GT(expected[segments - 1], 1ull << 32) << "the last block's sum carries";
  for (int group : {1, 8}) {
    SCOPED_TRACE(group);
    cl_buffer primes(t.count * sizeof(uint32_t), t.primes.data());
    cl_buffer reciprocals(t.count * sizeof(uint64_t), t.reciprocals.data());
    cl_buffer k_init(t.count * sizeof(uint32_t), t.k_init.data());
    const std::vector<uint32_t> zeros(16 * segments + RES_ROW_WORDS, 0);
    cl_buffer sums(16 * segments * sizeof(uint32_t), zeros.data());
    cl_buffer d_RES(RES_ROW_WORDS * sizeof(uint32_t), zeros.data());
    const uint64_t zero = 0;
    cl_buffer candidates(sizeof(uint64_t), &zero);
    const device_sieve_params s = sieve_params(exp, k_start, first, last, t, 1);
    run_kernel(group == 8 ? "device_sieve_sum_8" : "device_sieve_sum_1",
               {by_value(s), buffer(primes), buffer(reciprocals), buffer(k_init), buffer(d_RES),
                buffer(candidates), buffer(sums)},
               segments, THREADS_PER_BLOCK / group);
    const std::vector<uint64_t> got = sums.read<uint64_t>(8 * segments);
    for (unsigned int b = 0; b < segments; b++) EXPECT_EQ(got[8 * b], expected[b]) << "block " << b;
  }
}

// A GPU kernel's sieved twin tests every survivor once and records each
// factor in the row of its position (counted from the launch's first,
// modulo the rows), with its q.
TEST_F(OpenclSieve, SievedKernelPutsItsFactorsInTheRowsOfTheirPositions) {
  const unsigned int exp = 66362159;
  const int sieve_primes = 5000;
  const uint64_t k_start = 4000000000ull / CLASS_COUNT * CLASS_COUNT + 17;
  const uint64_t first = kBits, last = 3 * kBits - 4321;
  const unsigned int segments = 2;
  const uint32_t rows = 3 * THREADS_PER_BLOCK + 5;
  const class_tables t = tables_of(exp, k_start, sieve_primes);
  cl_buffer primes(t.count * sizeof(uint32_t), t.primes.data());
  cl_buffer reciprocals(t.count * sizeof(uint64_t), t.reciprocals.data());
  cl_buffer k_init(t.count * sizeof(uint32_t), t.k_init.data());
  const std::vector<uint32_t> zeros((size_t)rows * RES_ROW_WORDS, 0);
  cl_buffer d_RES(zeros.size() * sizeof(uint32_t), zeros.data());
  cl_buffer tested(sizeof(uint32_t), zeros.data());
  const uint64_t zero = 0;
  cl_buffer candidates(sizeof(uint64_t), &zero);
  const device_sieve_params s = sieve_params(exp, k_start, first, last, t, rows);
  run_kernel("every_seventh_kernel_sieved",
             {by_value(s), buffer(primes), buffer(reciprocals), buffer(k_init), buffer(d_RES),
              buffer(candidates), buffer(tested)},
             segments, THREADS_PER_BLOCK);
  std::vector<std::vector<uint64_t>> expected(rows);
  size_t survivors = 0;
  for (uint64_t j : host_survivors(exp, k_start, sieve_primes, first + segments * kBits)) {
    if (j < first || j > last) continue;
    survivors++;
    const uint64_t k = k_start + j * CLASS_COUNT;
    if (k % 7 == 3) expected[(j - first) % rows].push_back(k);
  }
  const std::vector<uint32_t> res = d_RES.read<uint32_t>(zeros.size());
  size_t wrong = 0, factors = 0;
  for (uint32_t r = 0; r < rows; r++) {
    const uint32_t *row = &res[(size_t)r * RES_ROW_WORDS];
    std::vector<uint64_t> got;
    for (uint32_t i = 0; i < row[0] && i < RES_MAX_FACTORS; i++) {
      got.push_back((uint64_t)row[2 + 3 * i] << 32 | row[3 + 3 * i]);
    }
    std::sort(got.begin(), got.end());
    factors += row[0];
    if (row[0] != expected[r].size() || (row[0] <= RES_MAX_FACTORS && got != expected[r])) {
      if (wrong++ < 5) ADD_FAILURE() << "row " << r << ": " << row[0] << " factors";
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(factors, 1000u);
  EXPECT_EQ(candidates.read<uint64_t>(1)[0], survivors);
}

// The first strikes on the device are the host's; a wrong entry of the
// exponent's tables fails the check and is counted.
TEST_F(OpenclSieve, FirstStrikesAreTheHostsAndAWrongTableIsCounted) {
  const unsigned int exp = 66362159;
  const int sieve_primes = 25000;
  for (int corrupt : {-1, 0, 4321}) {
    SCOPED_TRACE(corrupt);
    const uint64_t k_start = 4000000000ull / CLASS_COUNT * CLASS_COUNT + 13;
    const class_tables t = tables_of(exp, k_start, sieve_primes);
    std::vector<uint32_t> exp_twice(sieve_primes), start_inverse(sieve_primes);
    sieve_device_exponent_tables(exp, sieve_primes, exp_twice.data(), start_inverse.data());
    if (corrupt >= 0) start_inverse[corrupt] = (start_inverse[corrupt] + 1) % t.primes[corrupt];
    cl_buffer primes(t.count * sizeof(uint32_t), t.primes.data());
    cl_buffer reciprocals(t.count * sizeof(uint64_t), t.reciprocals.data());
    cl_buffer twice(t.count * sizeof(uint32_t), exp_twice.data());
    cl_buffer inverse(t.count * sizeof(uint32_t), start_inverse.data());
    cl_buffer k_init(t.count * sizeof(uint32_t), nullptr);
    const uint64_t zero = 0;
    cl_buffer failed(sizeof(uint64_t), &zero);
    device_first_params s = {};
    s.k_start = k_start;
    s.exp = exp;
    s.count = (uint32_t)t.count;
    const size_t groups = (t.count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK;
    run_kernel("device_first_strikes_kernel",
               {by_value(s), buffer(primes), buffer(reciprocals), buffer(twice), buffer(inverse),
                buffer(k_init), buffer(failed)},
               groups, THREADS_PER_BLOCK);
    const std::vector<uint32_t> got = k_init.read<uint32_t>(t.count);
    size_t differ = 0;
    for (int i = 0; i < t.count; i++) differ += got[i] != t.k_init[i];
    EXPECT_EQ(differ, corrupt >= 0 ? 1u : 0u);
    EXPECT_EQ(failed.read<uint64_t>(1)[0], corrupt >= 0 ? 1u : 0u);
  }
}

// The work-group scan against a serial one, for short and long groups and
// sizes no multiple of 32.
TEST_F(OpenclSieve, WorkGroupPrefixSumsAreTheSerialOnes) {
  size_t max_local = 0;
  clGetDeviceInfo(g_cl->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof max_local, &max_local,
                  nullptr);
  for (size_t local : {1, 5, 31, 32, 33, 100, 256, 1000, 1024}) {
    if (local > max_local) continue;
    SCOPED_TRACE(local);
    std::vector<uint32_t> values(local);
    for (size_t i = 0; i < local; i++) values[i] = (uint32_t)(i * 2654435761u >> 20);
    cl_buffer in(local * sizeof(uint32_t), values.data());
    cl_buffer out(6 * local * sizeof(uint32_t), nullptr);
    run_kernel("scan_check", {buffer(in), buffer(out)}, 1, local);
    const std::vector<uint32_t> got = out.read<uint32_t>(6 * local);
    uint32_t a = 0, b = 0, c = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < local; i++) {
      wrong += got[6 * i] != a || got[6 * i + 2] != b || got[6 * i + 4] != c;
      a += values[i];
      b += values[i] ^ 0x55u;
      c += values[i] & 1u;
    }
    for (size_t i = 0; i < local; i++) {
      wrong += got[6 * i + 1] != a || got[6 * i + 3] != b || got[6 * i + 5] != c;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
