// The five GPU kernels as OpenCL C, built from the embedded program text
// (tools/opencl_text.py) by the OpenCL platform of this machine (PoCL here)
// and run on batches of candidates: every thread's verdict must be the host
// arithmetic's (the kernel table's residue) and GMP's, a known factor must
// be found in its thread's row with q in the kernel's limbs, and the found
// list must name exactly the rows that hold one. The launch arguments are
// built by gpu/kernel_args.h as the program's launches build them, so a
// layout of int72/int96/int144/int192 that differs between host C++ and
// OpenCL C shows here. Without an OpenCL device the tests are skipped.
#include <CL/cl.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gpu/kernel_args.h"
#include "gpu/kernel_launch.h"
#include "gpu/kernel_table.h"
#include "host/driver/known_factors.h"
#include "params.h"
#include "tests/test_support.h"

extern const char opencl_program_text[];
extern const unsigned long opencl_program_text_size;

namespace {

const int kThreads = 2 * THREADS_PER_BLOCK;

// The random k's seed, printed with every failure; TOVRIK_TEST_SEED sets it.
unsigned long test_seed() {
  const char *v = getenv("TOVRIK_TEST_SEED");
  return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : 20261222;
}

// The first device of the first platform that has one, its context, queue
// and the program built from the embedded text; built once for all tests.
struct opencl_program {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  std::string missing;  // why there is none
  std::string build_log;
};

opencl_program make_program() {
  opencl_program p;
  cl_uint platforms = 0;
  if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) {
    p.missing = "no OpenCL platform";
    return p;
  }
  std::vector<cl_platform_id> ids(platforms);
  clGetPlatformIDs(platforms, ids.data(), nullptr);
  for (cl_platform_id id : ids) {
    if (clGetDeviceIDs(id, CL_DEVICE_TYPE_ALL, 1, &p.device, nullptr) == CL_SUCCESS) break;
    p.device = nullptr;
  }
  if (p.device == nullptr) {
    p.missing = "no OpenCL device";
    return p;
  }
  cl_int err = CL_SUCCESS;
  p.context = clCreateContext(nullptr, 1, &p.device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    p.missing = "clCreateContext failed: " + std::to_string(err);
    return p;
  }
  p.queue = clCreateCommandQueue(p.context, p.device, 0, &err);
  const char *text = opencl_program_text;
  const size_t size = opencl_program_text_size;
  p.program = clCreateProgramWithSource(p.context, 1, &text, &size, &err);
  if (err != CL_SUCCESS) {
    p.missing = "clCreateProgramWithSource failed: " + std::to_string(err);
    return p;
  }
  // The options every build of the program gets: correctly rounded float
  // division, which the quotient estimates' bounds assume.
  err = clBuildProgram(p.program, 1, &p.device,
                       "-cl-std=CL1.2 -cl-fp32-correctly-rounded-divide-sqrt", nullptr, nullptr);
  size_t log_size = 0;
  clGetProgramBuildInfo(p.program, p.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
  std::string log(log_size, '\0');
  clGetProgramBuildInfo(p.program, p.device, CL_PROGRAM_BUILD_LOG, log_size, &log[0], nullptr);
  p.build_log = log;
  if (err != CL_SUCCESS) {
    clReleaseProgram(p.program);
    p.program = nullptr;
  }
  return p;
}

opencl_program &program() {
  static opencl_program p = make_program();
  return p;
}

// One batch: thread t tests k_batch + ktab[t] * CLASS_COUNT.
struct batch {
  unsigned int exp;
  int bit_min;
  uint64_t k_batch;
  std::vector<unsigned int> ktab;
};

// The kernel's launch of the batch, its arguments set as the program sets
// them (the structs by value); returns the result array.
std::vector<unsigned int> run_batch(const kernel_info *kernel, const batch &b) {
  opencl_program &p = program();
  std::vector<unsigned int> res((size_t)kThreads * RES_ROW_WORDS, 0);
  cl_int err = CL_SUCCESS;
  cl_kernel k = clCreateKernel(p.program, kernel->function, &err);
  EXPECT_EQ(err, CL_SUCCESS) << "no kernel " << kernel->function;
  if (err != CL_SUCCESS) return res;
  cl_mem d_ktab = clCreateBuffer(p.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                 b.ktab.size() * 4, (void *)b.ktab.data(), &err);
  cl_mem d_RES = clCreateBuffer(p.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, res.size() * 4,
                                res.data(), &err);
  int start_exponent = 0;
  int exp_low_bits = exp_low_bits_for(b.exp, b.bit_min, &start_exponent);
  cl_uint arg = 0;
  EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(b.exp), &b.exp), CL_SUCCESS);
  if (kernel->limb_bits == 24) {
    int72 kb = k_batch_72(b.k_batch);
    EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(kb), &kb), CL_SUCCESS);
  } else {
    int96 kb = k_batch_96(b.k_batch);
    EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(kb), &kb), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(d_ktab), &d_ktab), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(exp_low_bits), &exp_low_bits), CL_SUCCESS);
  if (kernel->limb_bits == 24) {
    int144 sp = start_power_144(start_exponent);
    EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(sp), &sp), CL_SUCCESS);
  } else {
    int192 sp = start_power_192(start_exponent);
    EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(sp), &sp), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(d_RES), &d_RES), CL_SUCCESS);
  cl_uint params = 0;
  clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof(params), &params, nullptr);
  if (params > arg) {
    // barrett92's bit_min - 63, which it does not read.
    int offset = b.bit_min - 63;
    EXPECT_EQ(clSetKernelArg(k, arg++, sizeof(offset), &offset), CL_SUCCESS);
  }
  EXPECT_EQ(params, arg) << kernel->function << ": parameters the test does not set";
  size_t global = kThreads, local = THREADS_PER_BLOCK;
  EXPECT_EQ(clEnqueueNDRangeKernel(p.queue, k, 1, nullptr, &global, &local, 0, nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(clEnqueueReadBuffer(p.queue, d_RES, CL_TRUE, 0, res.size() * 4, res.data(), 0, nullptr,
                                nullptr),
            CL_SUCCESS);
  clReleaseMemObject(d_ktab);
  clReleaseMemObject(d_RES);
  clReleaseKernel(k);
  return res;
}

void mpz_from_limbs(mpz_t z, const unsigned int *w, int bits) {
  mpz_set_ui(z, 0);
  for (int i = 2; i >= 0; i--) {
    mpz_mul_2exp(z, z, bits);
    mpz_add_ui(z, z, w[i]);
  }
}

// A batch of a class run from the known factor's bit level up to the top
// of the kernel's levels (the largest range it serves with the level's
// launch arguments): the factor's k at a random thread, every other thread a
// random k of the range in the same class (offsets below 2^31 from k_batch).
batch batch_around(const kernel_info *kernel, const known_factor &f, std::mt19937_64 &rng,
                   int *factor_thread) {
  typedef unsigned __int128 u128;
  const u128 two_p = (u128)2 * f.exp;
  u128 k_lo = (((u128)1 << f.bit_min) + two_p - 2) / two_p;
  u128 k_hi = ((((u128)1 << kernel->bit_max_highest) - 2) / two_p);
  if (k_hi > UINT64_MAX) k_hi = UINT64_MAX;
  const uint64_t window = 1ull << 31;
  uint64_t below = (uint64_t)((f.k - k_lo) / CLASS_COUNT);
  uint64_t own = below < window ? below : window;
  uint64_t own_offset = own == 0 ? 0 : rng() % (own + 1);
  batch b;
  b.exp = f.exp;
  b.bit_min = f.bit_min;
  b.k_batch = f.k - own_offset * CLASS_COUNT;
  uint64_t above = (uint64_t)((k_hi - b.k_batch) / CLASS_COUNT);
  uint64_t span = above < window ? above : window;
  b.ktab.resize(kThreads);
  for (int t = 0; t < kThreads; t++) b.ktab[t] = (unsigned int)(rng() % (span + 1));
  *factor_thread = (int)(rng() % kThreads);
  b.ktab[*factor_thread] = (unsigned int)own_offset;
  return b;
}

// Up to `count` known factors that the kernel serves, spread over its
// levels (the lowest, the highest and between).
std::vector<known_factor> factors_for(const kernel_info *kernel, int count) {
  std::vector<known_factor> all;
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    if (kernel_serves(kernel, f.bit_min, f.bit_min + 1)) all.push_back(f);
  }
  std::sort(all.begin(), all.end(), [](const known_factor &a, const known_factor &b) {
    return a.bit_min != b.bit_min ? a.bit_min < b.bit_min : a.exp < b.exp;
  });
  std::vector<known_factor> picked;
  for (int j = 0; j < count && !all.empty(); j++) {
    picked.push_back(all[count == 1 ? 0 : (all.size() - 1) * j / (count - 1)]);
  }
  return picked;
}

class OpenclKernels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    opencl_program &p = program();
    if (!p.missing.empty()) GTEST_SKIP() << p.missing;
    ASSERT_NE(p.program, nullptr) << "the OpenCL program does not build:\n" << p.build_log;
  }
};

// Every thread of batches around known factors: the device's verdict is the
// host's and GMP's, the factor's row holds q, and the found list is right.
// Where the range holds fewer k of the class than threads, threads share k
// (at the lowest levels every thread tests the factor's, and the found list
// overflows).
TEST_P(OpenclKernels, FindExactlyTheFactorsTheHostAndGmpFind) {
  const kernel_info *kernel = &kernel_table[GetParam()];
  const unsigned long seed = test_seed() + (unsigned long)kernel->number;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<known_factor> factors = factors_for(kernel, 4);
  ASSERT_FALSE(factors.empty()) << "no known factor at the levels of " << kernel->name;
  mpz_t q, r, two, want_q;
  mpz_inits(q, r, two, want_q, NULL);
  mpz_set_ui(two, 2);
  const int bits = kernel->limb_bits;
  for (const known_factor &f : factors) {
    int factor_thread = -1;
    batch b = batch_around(kernel, f, rng, &factor_thread);
    std::vector<unsigned int> res = run_batch(kernel, b);
    int start_exponent = 0;
    int exp_low_bits = exp_low_bits_for(b.exp, b.bit_min, &start_exponent);
    std::vector<int> found_rows;
    for (int t = 0; t < kThreads; t++) {
      const uint64_t k = b.k_batch + (uint64_t)b.ktab[t] * CLASS_COUNT;
      unsigned int hr[3], hq[3];
      kernel->kernel->residue(b.exp, k, exp_low_bits, start_exponent, hr, hq);
      mpz_set_ui(q, (unsigned long)(k >> 32));
      mpz_mul_2exp(q, q, 32);
      mpz_add_ui(q, q, (unsigned long)(k & 0xFFFFFFFFu));
      mpz_mul_ui(q, q, 2ul * b.exp);
      mpz_add_ui(q, q, 1);
      mpz_from_limbs(want_q, hq, bits);
      ASSERT_EQ(mpz_cmp(want_q, q), 0) << kernel->name << ": the host's q, k " << k;
      mpz_powm_ui(r, two, b.exp, q);
      mpz_t host_r;
      mpz_init(host_r);
      mpz_from_limbs(host_r, hr, bits);
      ASSERT_EQ(mpz_cmp(host_r, r), 0) << kernel->name << ": the host's residue, k " << k;
      mpz_clear(host_r);
      const bool factor = mpz_cmp_ui(r, 1) == 0;
      const unsigned int *row = &res[(size_t)t * RES_ROW_WORDS];
      ASSERT_EQ(row[0], factor ? 1u : 0u)
          << kernel->name << " exp " << b.exp << " k " << k << " thread " << t;
      if (factor) {
        EXPECT_EQ(row[1], hq[2]) << kernel->name << " k " << k;
        EXPECT_EQ(row[2], hq[1]) << kernel->name << " k " << k;
        EXPECT_EQ(row[3], hq[0]) << kernel->name << " k " << k;
        found_rows.push_back(t);
      }
    }
    EXPECT_NE(std::find(found_rows.begin(), found_rows.end(), factor_thread), found_rows.end())
        << kernel->name << ": the known factor exp " << f.exp << " k " << f.k;
    ASSERT_EQ(res[RES_FOUND_COUNT_INDEX], (unsigned int)found_rows.size()) << kernel->name;
    // The list holds RES_LIST_MAX rows at most (a level narrower than a
    // class's stride gives every thread the factor's k, and the list
    // overflows): distinct rows that hold a factor, all of them when they fit.
    std::vector<int> listed;
    for (size_t i = 0; i < found_rows.size() && i < (size_t)RES_LIST_MAX; i++) {
      listed.push_back((int)res[RES_FOUND_ENTRY_INDEX(i)]);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end()) << kernel->name;
    if (found_rows.size() <= (size_t)RES_LIST_MAX) {
      EXPECT_EQ(listed, found_rows) << kernel->name << ": the found list";
    } else {
      EXPECT_TRUE(std::includes(found_rows.begin(), found_rows.end(), listed.begin(), listed.end()))
          << kernel->name << ": the found list";
    }
  }
  mpz_clears(q, r, two, want_q, NULL);
}

std::vector<int> gpu_rows() {
  std::vector<int> rows;
  for (int i = 0; i < kernel_count; i++) {
    if (kernel_table[i].family == KERNEL_FAMILY_GPU) rows.push_back(i);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(GpuKernels, OpenclKernels, testing::ValuesIn(gpu_rows()),
                         [](const testing::TestParamInfo<int> &info) {
                           std::string name = kernel_table[info.param].function;
                           return name;
                         });

// The embedded text is the flattened text whole (no NUL inside, its size
// the literal's) and holds every GPU kernel of the table: a new kernel whose
// unit the text leaves out fails here.
TEST(OpenclProgramText, HoldsEveryGpuKernelOfTheTable) {
  const std::string text(opencl_program_text, opencl_program_text_size);
  EXPECT_EQ(text.size(), strlen(opencl_program_text));
  for (int row : gpu_rows()) {
    const std::string entry = std::string("KERNEL_ENTRY ") + kernel_table[row].function + "(";
    EXPECT_NE(text.find(entry), std::string::npos) << kernel_table[row].function;
  }
}

}  // namespace
