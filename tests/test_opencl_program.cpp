// The OpenCL build's program: the kernels' embedded text, compiled for the
// device once and then loaded from the cache of compiled programs, and the
// start-up self-test that stands between a faulty text and any result.
#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gpu/gpu_runtime.h"
#include "host/driver/selftest.h"
#include "tests/test_support.h"

namespace {

std::string program_text() { return std::string(opencl_program_text, opencl_program_text_size); }

// The text with one change inside the body of one kernel, which must be
// there exactly once.
std::string with_fault(const std::string &kernel, const std::string &from, const std::string &to) {
  std::string text = program_text();
  const size_t entry = text.find(" " + kernel + "(");
  EXPECT_NE(entry, std::string::npos) << kernel;
  const size_t at = text.find(from, entry);
  EXPECT_NE(at, std::string::npos) << from;
  if (entry == std::string::npos || at == std::string::npos) return text;
  return text.replace(at, from.size(), to);
}

struct restore_program {
  ~restore_program() {
    opencl_program_override(nullptr, 0);
    opencl_runtime_reset();
  }
};

}  // namespace

// A fault in one kernel's text, which still compiles: the arithmetic of
// 75bit_mul32 (its batches' and its device sieve's) starts from twice the
// power it should, so that it computes 2^(p + 2^(e - low bits)) mod q. The
// short self-test's runs on that kernel then miss their factors, and the
// self-test fails, as the start-up of the program does before it touches
// the work file.
TEST(OpenclProgram, AFaultInOneKernelsTextFailsTheStartupSelftest) {
  SKIP_WITHOUT_CUDA_DEVICE();
  ScratchDir dir;
  restore_program restore;
  test_run run(RUN_SELFTEST_SHORT);
  ASSERT_EQ(run.set_up_device(), 0);
  selftest_result result = SELFTEST_FAILED;
  std::string out = capture_stdout([&] { result = run_selftest(run.context(), SELFTEST_SHORT); });
  EXPECT_EQ(result, SELFTEST_ALL_PASSED) << out;

  const std::string faulty = with_fault("montgomery75_residue", "e, r, q);", "e + 1, r, q);");
  ASSERT_NE(faulty, program_text());
  opencl_program_override(faulty.data(), faulty.size());
  result = SELFTEST_ALL_PASSED;
  out = capture_stdout([&] { result = run_selftest(run.context(), SELFTEST_SHORT); });
  EXPECT_EQ(result, SELFTEST_FAILED) << out;
  EXPECT_NE(out.find("ERROR: selftest failed for M"), std::string::npos) << out;
  EXPECT_NE(out.find("\nselftest FAILED!\n"), std::string::npos) << out;
}

// The first start compiles the program and keeps the binary in the working
// directory; the second loads it and compiles nothing; a damaged file is
// compiled again and replaced.
TEST(OpenclProgram, TheSecondStartLoadsTheCompiledProgram) {
  SKIP_WITHOUT_CUDA_DEVICE();
  ScratchDir dir;
  write_file("tovrik.ini", "");
  const std::regex kernels_line("\n  kernels +([^\n]*)\n");
  std::smatch m;

  ProgramRun first = run_program({"-tf", "60000991", "37", "38"});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  ASSERT_TRUE(std::regex_search(first.out, m, kernels_line)) << first.out;
  EXPECT_EQ(m[1].str(), "compiled for this device");

  ProgramRun second = run_program({"-tf", "60000991", "37", "38"});
  EXPECT_EQ(second.exit_code, 0) << second.out;
  ASSERT_TRUE(std::regex_search(second.out, m, kernels_line)) << second.out;
  EXPECT_EQ(m[1].str(), "loaded from the cache of compiled programs");
  for (const ProgramRun *r : {&first, &second}) {
    EXPECT_NE(r->out.find("M60000991 has a factor: 162362681647"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("M60000991 has a factor: 176282911559"), std::string::npos) << r->out;
  }

  // Damage every cached binary: the next start compiles again.
  int damaged = 0;
  DIR *here = opendir(".");
  ASSERT_NE(here, nullptr);
  while (const dirent *entry = readdir(here)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) {
      std::string content = read_file(name);
      content[content.size() / 2] ^= 0x40;
      write_file(name, content);
      damaged++;
    }
  }
  closedir(here);
  EXPECT_EQ(damaged, 1);
  ProgramRun third = run_program({"-tf", "60000991", "37", "38"});
  EXPECT_EQ(third.exit_code, 0) << third.out;
  ASSERT_TRUE(std::regex_search(third.out, m, kernels_line)) << third.out;
  EXPECT_EQ(m[1].str(), "compiled for this device");
}
