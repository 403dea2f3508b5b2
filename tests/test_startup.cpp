// The start-up report and the device set-up's failures, on devices the
// stand-in is told to report and on the processor it runs on; and the
// settings file shipped with the program.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/cpu_features.h"
#include "gpu/kernel_table.h"
#include "host/driver/device_setup.h"
#include "tests/test_support.h"

TEST(LaunchSize, Doubling) {
  const struct {
    int multiprocessors, max, threads;
  } cases[] = {{14, 1048576, 917504}, {14, 131072, 114688}, {1024, 131072, 262144},
               {1, 131072, 131072},   {3, 1048576, 786432}, {0, 1048576, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(threads_per_grid_for(c.multiprocessors, c.max), c.threads) << c.multiprocessors;
  }
}

TEST(ShaderCores, PerComputeCapability) {
  EXPECT_EQ(shader_cores_per_multiprocessor(1, 0), 8);
  EXPECT_EQ(shader_cores_per_multiprocessor(1, 3), 8);
  EXPECT_EQ(shader_cores_per_multiprocessor(2, 0), 32);
  EXPECT_EQ(shader_cores_per_multiprocessor(2, 1), 48);
  EXPECT_EQ(shader_cores_per_multiprocessor(3, 0), 0);
}

namespace {

const std::string kHead =
    "tovrik v0.17-Win !!!TEST!!! pelvo (64bit built)\n"
    "\n"
    "Compiletime options\n"
    "  THREADS_PER_BLOCK         256\n"
    "  SIEVE_SIZE_LIMIT          32kiB\n"
    "  SIEVE_SIZE                193154bits\n"
    "  SIEVE_SPLIT               250\n"
    "  MORE_CLASSES              enabled\n"
    "\n"
    "Runtime options\n"
    "  SievePrimes               25000\n"
    "  SievePrimesAdjust         0\n"
    "  NumStreams                3\n"
    "  CPUStreams                3\n"
    "  GridSize                  GRID\n"
    "  WorkFile                  worktodo.ini\n"
    "  Checkpoints               enabled\n"
    "  Stages                    enabled\n"
    "  StopAfterFactor           bitlevel\n"
    "  PrintMode                 full\n"
    "  AllowSleep                no\n"
    "  JSONResults               enabled\n"
    "  V5UserID                  (not set)\n"
    "  ComputerID                (not set)\n"
    "  SieveOnDevice             enabled\n"
    "  DeviceSievePrimes         25000\n"
    "  CPUKernels                enabled\n";

std::string settings_text(int grid) {
  return "SievePrimes=25000\nSievePrimesAdjust=0\nNumStreams=3\nCPUStreams=3\nGridSize=" +
         std::to_string(grid) +
         "\nWorkFile=worktodo.ini\nCheckpoints=1\nStages=1\nStopAfterFactor=1\nPrintMode=0\n"
         "AllowSleep=0\n";
}

std::string head(int grid) {
  std::string h = kHead;
  h.replace(h.find("GRID"), 4, std::to_string(grid));
  return h;
}

struct DeviceCase {
  const char *name;
  std::vector<std::string> env;
  int grid;
  std::string device_block;  // everything after the runtime options
};

void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.name; }

const std::string kVersionsNote =
    "  note                      CPU build: no CUDA driver or runtime, these are the versions "
    "the stand-in mimics\n";

const std::string kVersions =
    "\nCUDA version info\n"
    "  binary compiled for CUDA  4.0\n"
    "  CUDA driver version       4.0\n"
    "  CUDA runtime version      4.0\n" +
    kVersionsNote;

std::string worker_note(int workers) {
  return "  note                      CPU build: the kernels run on " + std::to_string(workers) +
         (workers == 1 ? " worker thread" : " worker threads") + " of this CPU\n";
}

// The line of the processor's features, from this process's own detection
// (the program reads the same processor and the same environment), and the
// line of the family of native kernels that CPUKernels=1 takes with them.
std::string features_line(cpu_feature_mask features = cpu_features()) {
  return std::string("  CPU features              ") + cpu_feature_names(features).text + "\n" +
         "  CPU kernels               " + cpu_family_best(features)->name + "\n";
}

// A GPU's shape given to the stand-in: its own name, and the two workers the
// report's fixture asks for.
std::string device(const char *cc, const char *mp_line) {
  return std::string("\nCUDA device info\n  name                      CPU stand-in\n") +
         worker_note(2) + features_line() + "  compute capability        " + cc + "\n" +
         (std::string(cc) == "1.0"
              ? "Sorry, devices with compute capability 1.0 are not supported!\n"
              : "") +
         "  maximum threads per block 1024\n" + mp_line + "  clock rate                1401MHz\n";
}

}  // namespace

class StartupReport : public testing::TestWithParam<DeviceCase> {};

TEST_P(StartupReport, GoldenText) {
  const DeviceCase &c = GetParam();
  ScratchDir dir;
  write_file("tovrik.ini", settings_text(c.grid));
  std::vector<std::string> env = c.env;
  env.push_back("TOVRIK_STANDIN_CLOCK_KHZ=1401000");
  env.push_back("TOVRIK_STANDIN_WORKERS=2");
  // The first launch of the start-up self-test fails, which ends the
  // program right after the report.
  env.push_back("TOVRIK_STANDIN_FAIL=launch:1");
  ProgramRun r = run_program({}, env);
  std::string expected = head(c.grid) + c.device_block;
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StartupReport,
    testing::Values(
        DeviceCase{"cc20_14mp_grid3",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=14"},
                   3,
                   device("2.0", "  number of multiprocessors 14 (448 shader cores)\n") +
                       kVersions +
                       "\nAutomatic parameters\n  threads per grid          917504\n\n"},
        DeviceCase{"cc20_14mp_grid0",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=14"},
                   0,
                   device("2.0", "  number of multiprocessors 14 (448 shader cores)\n") +
                       kVersions +
                       "\nAutomatic parameters\n  threads per grid          114688\n\n"},
        DeviceCase{"cc20_1024mp_grid0",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=1024"},
                   0,
                   device("2.0", "  number of multiprocessors 1024 (32768 shader cores)\n") +
                       kVersions +
                       "\nAutomatic parameters\n  threads per grid          262144\n\n"},
        DeviceCase{"cc10",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=2", "TOVRIK_STANDIN_CC=1.0"},
                   0,
                   device("1.0", "  number of multiprocessors 2 (16 shader cores)\n") + kVersions},
        DeviceCase{
            "cc13_30mp",
            {"TOVRIK_STANDIN_MULTIPROCESSORS=30", "TOVRIK_STANDIN_CC=1.3"},
            0,
            device("1.3", "  number of multiprocessors 30 (240 shader cores)\n") + kVersions},
        DeviceCase{
            "cc20_16mp",
            {"TOVRIK_STANDIN_MULTIPROCESSORS=16", "TOVRIK_STANDIN_CC=2.0"},
            0,
            device("2.0", "  number of multiprocessors 16 (512 shader cores)\n") + kVersions},
        DeviceCase{"cc21_7mp",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=7", "TOVRIK_STANDIN_CC=2.1"},
                   0,
                   device("2.1", "  number of multiprocessors 7 (336 shader cores)\n") + kVersions},
        DeviceCase{
            "cc30_8mp",
            {"TOVRIK_STANDIN_MULTIPROCESSORS=8", "TOVRIK_STANDIN_CC=3.0"},
            0,
            device("3.0", "  number of mutliprocessors 8 (unknown number of shader cores)\n") +
                kVersions},
        DeviceCase{"driver3020",
                   {"TOVRIK_STANDIN_MULTIPROCESSORS=2", "TOVRIK_STANDIN_DRIVER_VERSION=3020",
                    "TOVRIK_STANDIN_RUNTIME_VERSION=3000"},
                   0,
                   device("2.0", "  number of multiprocessors 2 (64 shader cores)\n") +
                       "\nCUDA version info\n"
                       "  binary compiled for CUDA  4.0\n"
                       "  CUDA driver version       3.20\n"
                       "  CUDA runtime version      3.0\n" +
                       kVersionsNote +
                       "WARNING: current CUDA driver version is lower than the CUDA toolkit "
                       "version used during compile\n"
                       "WARNING: current CUDA runtime version is lower than the CUDA toolkit "
                       "version used during compile\n"}));

struct FailureCase {
  const char *name;
  std::vector<std::string> env;
  std::string tail;  // what the report ends with
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class SetupFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailures, MessageAndExitOne) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text(0));
  std::vector<std::string> env = {"TOVRIK_STANDIN_MULTIPROCESSORS=2"};
  env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
  ProgramRun r = run_program({}, env);
  EXPECT_EQ(r.exit_code, 1);
  const std::string &tail = GetParam().tail;
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SetupFailures,
    testing::Values(
        FailureCase{"setdevice",
                    {"TOVRIK_STANDIN_FAIL=setdevice:1"},
                    "(64bit built)\n\ncudaSetDevice(0) failed\n"
                    "  cudaGetLastError() returned 101: invalid device ordinal\n"},
        FailureCase{"stream2",
                    {"TOVRIK_STANDIN_FAIL=streamcreate:2"},
                    "threads per grid          131072\n\ncudaStreamCreate() failed for stream 1\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"hostalloc4",
                    {"TOVRIK_STANDIN_FAIL=hostalloc:4"},
                    "ERROR: cudaHostAlloc(h_ktab[3]) failed\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"malloc1",
                    {"TOVRIK_STANDIN_FAIL=malloc:1"},
                    "ERROR: cudaMalloc(d_ktab1[0]) failed\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"t_RES",
                    {"TOVRIK_STANDIN_FAIL=hostalloc:7"},
                    "ERROR: cudaHostAlloc(t_RES) failed\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        // The device sieve's host copy of an exponent's tables, the last
        // host allocation.
        FailureCase{"device_sieve_tables",
                    {"TOVRIK_STANDIN_FAIL=hostalloc:8"},
                    "ERROR: can't allocate the device sieve's tables\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"d_RES",
                    {"TOVRIK_STANDIN_FAIL=malloc:4"},
                    "ERROR: cudaMalloc(d_RES) failed\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"small_blocks",
                    {"TOVRIK_STANDIN_MAX_THREADS_PER_BLOCK=128"},
                    "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n"},
        FailureCase{"no_multiprocessors",
                    {"TOVRIK_STANDIN_MULTIPROCESSORS=0"},
                    "\nAutomatic parameters\nERROR: the device reports 0 multiprocessors, no "
                    "launch size can be derived\n"}));

TEST(Startup, DeviceNumberOutOfRange) {
  ScratchDir dir;
  ProgramRun r = run_program({"-d", "3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "tovrik v0.17-Win !!!TEST!!! pelvo (64bit built)\n\n"
            "cudaSetDevice(3) failed\n"
            "  cudaGetLastError() returned 101: invalid device ordinal\n");
}

namespace {

// The first "model name" of /proc/cpuinfo with its blanks squeezed, "CPU"
// without one.
std::string processor_name() {
  std::istringstream in(read_file("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (line.rfind("model name", 0) != 0 || colon == std::string::npos) continue;
    std::string name;
    for (char ch : line.substr(colon + 1)) {
      bool blank = ch == ' ' || ch == '\t';
      if (blank && (name.empty() || name.back() == ' ')) continue;
      name += blank ? ' ' : ch;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) return name;
  }
  return "CPU";
}

// The stand-in's default worker count: one per usable core but one, at
// least two.
int default_workers() {
  cpu_set_t set;
  long cores =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 3 ? (int)cores - 1 : 2;
}

// The report of the CPU build on this processor, from the device block to
// the launch size (GridSize 0).
std::string cpu_device_block(int workers, const std::string &clock_mhz) {
  std::string w = std::to_string(workers);
  return "\nCUDA device info\n  name                      " + processor_name() + "\n" +
         worker_note(workers) + features_line() +
         "  compute capability        2.0\n"
         "  maximum threads per block 1024\n"
         "  number of multiprocessors " +
         w + " (" + w +
         " shader cores)\n"
         "  clock rate                " +
         clock_mhz + "MHz\n" + kVersions + "\nAutomatic parameters\n  threads per grid          " +
         std::to_string(threads_per_grid_for(workers, 131072)) + "\n\n";
}

// Runs the start-up until its first launch fails, right after the report.
ProgramRun start_until_report(const std::vector<std::string> &env = {}) {
  std::vector<std::string> all = env;
  all.push_back("TOVRIK_STANDIN_FAIL=launch:1");
  return run_program({}, all);
}

}  // namespace

// Without settings of its shape, the stand-in reports the processor it runs
// on: its name, a multiprocessor of one core per worker thread, the note
// that this is the CPU build, and the processor's clock.
TEST(CpuBuildReport, NamesTheProcessorAndItsWorkers) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text(0));
  ProgramRun r = start_until_report();
  std::smatch clock;
  ASSERT_TRUE(std::regex_search(r.out, clock, std::regex("\n  clock rate +([0-9]+)MHz\n")))
      << r.out;
  std::string expected = head(0) + cpu_device_block(default_workers(), clock[1].str());
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.exit_code, 1);

  long max_khz = 0;
  std::istringstream(read_file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) >> max_khz;
  long mhz = std::stol(clock[1].str());
  if (max_khz > 0) {
    EXPECT_EQ(mhz, max_khz / 1000);
  } else if (read_file("/proc/cpuinfo").find("\ncpu MHz") != std::string::npos) {
    EXPECT_GT(mhz, 0);
  } else {
    EXPECT_EQ(mhz, 0);
  }
}

// The worker count and the clock still follow their settings without making
// the stand-in play a GPU.
TEST(CpuBuildReport, WorkersAndClockFromTheEnvironment) {
  for (int workers : {1, 3, 16}) {
    ScratchDir dir;
    write_file("tovrik.ini", settings_text(0));
    ProgramRun r = start_until_report(
        {"TOVRIK_STANDIN_WORKERS=" + std::to_string(workers), "TOVRIK_STANDIN_CLOCK_KHZ=1401000"});
    std::string expected = head(0) + cpu_device_block(workers, "1401");
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << workers;
    EXPECT_EQ(r.exit_code, 1);
  }
}

// TOVRIK_CPU_FEATURES_MASK keeps only its bits of the detected features,
// and the line names exactly those; a value that is not a whole number keeps
// them all.
TEST(CpuBuildReport, FeaturesLineFollowsTheMask) {
  const struct {
    const char *mask;
    cpu_feature_mask keeps;
  } cases[] = {
      {"0", 0},
      {"1", CPU_FEATURE_AVX2},
      {"0x6", CPU_FEATURE_BMI2 | CPU_FEATURE_ADX},
      {"0x38", CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512VL | CPU_FEATURE_AVX512IFMA},
      {"48", CPU_FEATURE_AVX512VL | CPU_FEATURE_AVX512IFMA},
      {"0xffffffff", CPU_FEATURES_ALL},
      {"7 ", CPU_FEATURES_ALL},
      {"AVX2", CPU_FEATURES_ALL},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("tovrik.ini", settings_text(0));
    ProgramRun r =
        start_until_report({std::string("TOVRIK_CPU_FEATURES_MASK=") + c.mask,
                            "TOVRIK_STANDIN_WORKERS=2", "TOVRIK_STANDIN_CLOCK_KHZ=1401000"});
    std::string expected = head(0) + "\nCUDA device info\n  name                      " +
                           processor_name() + "\n" + worker_note(2) +
                           features_line(cpu_features_detected() & c.keeps) +
                           "  compute capability        2.0\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << c.mask;
    EXPECT_EQ(r.exit_code, 1);
  }
}

// The baseline native kernels need nothing beyond the baseline: a
// processor without any of the features starts alike, its self-test
// passing too, but for the features line and the self-test's count, which
// loses the runs of the kernels that need a feature.
TEST(CpuBuildReport, WithoutAnyFeatureTheStartIsTheSame) {
  ScratchDir dir;
  write_file("tovrik.ini", settings_text(0));
  const std::vector<std::string> env = {"TOVRIK_STANDIN_WORKERS=2",
                                        "TOVRIK_STANDIN_CLOCK_KHZ=1401000"};
  ProgramRun as_found = run_program({}, env);
  std::vector<std::string> none = env;
  none.push_back("TOVRIK_CPU_FEATURES_MASK=0");
  ProgramRun without = run_program({}, none);
  ASSERT_NE(as_found.out.find("selftest PASSED!"), std::string::npos) << as_found.out;
  std::string expected = as_found.out;
  const size_t at = expected.find(features_line());
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, features_line().size(), features_line(0));
  const int runs = short_selftest_runs();
  cpu_features_keep(CPU_FEATURES_BASELINE);
  const int baseline_runs = short_selftest_runs();
  cpu_features_keep(CPU_FEATURES_ALL);
  const std::string count = "  number of tests           " + std::to_string(runs) +
                            "\n  successfull tests         " + std::to_string(runs) + "\n";
  const size_t counted = expected.find(count);
  ASSERT_NE(counted, std::string::npos) << expected;
  expected.replace(counted, count.size(),
                   "  number of tests           " + std::to_string(baseline_runs) +
                       "\n  successfull tests         " + std::to_string(baseline_runs) + "\n");
  EXPECT_EQ(without.out, expected);
  EXPECT_EQ(without.exit_code, as_found.exit_code);
}

namespace {

std::string without_warnings(const std::string &text) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("WARNING", 0) != 0) kept += line + "\n";
  }
  return kept;
}

}  // namespace

// The shipped tovrik.ini holds every key at the value the reader falls back
// to: reading it warns about nothing and gives what no file at all gives.
TEST(ShippedSettings, EveryKeyAtItsDefaultWithoutAWarning) {
  ScratchDir dir;
  ProgramRun bare = start_until_report();
  ASSERT_NE(bare.out.find("WARNING: Cannot read SievePrimes"), std::string::npos) << bare.out;
  write_file("tovrik.ini", read_file(TOVRIK_SOURCE_DIR "/tovrik.ini"));
  ProgramRun r = start_until_report();
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, head(3).size()), head(3));
  EXPECT_EQ(r.out, without_warnings(bare.out));
}

// The README's main job makes run/tovrik.ini from the shipped file; its
// first run reads every key at its default and warns about nothing.
TEST(ShippedSettings, ReadmeFirstRunWarnsAboutNothing) {
  ScratchDir dir;
  std::string readme = read_file(TOVRIK_SOURCE_DIR "/README.md");
  const std::string before = "mkdir -p run && cd run && ", after = " && ../build/tovrik -tf ";
  size_t start = readme.find(before);
  ASSERT_NE(start, std::string::npos);
  start += before.size();
  size_t end = readme.find(after, start);
  ASSERT_NE(end, std::string::npos);
  std::string make_settings = readme.substr(start, end - start);
  ASSERT_NE(make_settings.find("../tovrik.ini"), std::string::npos) << make_settings;

  write_file("tovrik.ini", read_file(TOVRIK_SOURCE_DIR "/tovrik.ini"));
  ASSERT_EQ(mkdir("run", 0755), 0);
  ASSERT_EQ(system(("cd run && " + make_settings).c_str()), 0) << make_settings;
  ASSERT_EQ(chdir("run"), 0);
  ProgramRun r = start_until_report();
  EXPECT_EQ(chdir(".."), 0);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, head(3).size()), head(3));
  EXPECT_EQ(read_file("run/tovrik.ini"), read_file("tovrik.ini"));
}

// CPUKernels=2 to 4 keeps the native kernels to one family: the device
// block names it, and one this CPU lacks (here shown with a mask of its
// features) is a WARNING naming what it lacks, then the default, the
// fastest family of those it has.
TEST(CpuBuildReport, AFamilyAskedForOrItsWarning) {
  const cpu_feature_mask ifma = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA;
  const struct {
    const char *setting;
    cpu_feature_mask keeps;
    const char *lines;  // after the features line
  } cases[] = {
      {"CPUKernels=2", CPU_FEATURES_ALL, "  CPU kernels               x86-64\n"},
      {"CPUKernels=2", 0, "  CPU kernels               x86-64\n"},
      {"CPUKernels=3", CPU_FEATURE_AVX2, "  CPU kernels               AVX2\n"},
      {"CPUKernels=3", CPU_FEATURE_BMI2 | CPU_FEATURE_ADX,
       "WARNING: CPUKernels=3 asks for the AVX2 kernels, but this CPU lacks AVX2; using the "
       "default (1)\n  CPU kernels               x86-64\n"},
      {"CPUKernels=4", ifma | CPU_FEATURE_AVX2, "  CPU kernels               AVX-512 IFMA\n"},
      {"CPUKernels=4", CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512F,
       "WARNING: CPUKernels=4 asks for the AVX-512 IFMA kernels, but this CPU lacks "
       "AVX-512IFMA; using the default (1)\n  CPU kernels               AVX2\n"},
      {"CPUKernels=4", 0,
       "WARNING: CPUKernels=4 asks for the AVX-512 IFMA kernels, but this CPU lacks AVX-512F "
       "AVX-512IFMA; using the default (1)\n  CPU kernels               x86-64\n"},
      {"CPUKernels=0", CPU_FEATURES_ALL,
       "  CPU kernels               none, the GPU kernels run on the workers\n"},
  };
  for (const auto &c : cases) {
    const cpu_feature_mask features = cpu_features_detected() & c.keeps;
    // A case that keeps a feature this processor lacks shows nothing here.
    if (c.keeps != CPU_FEATURES_ALL && (c.keeps & ~cpu_features_detected()) != 0) continue;
    ScratchDir dir;
    write_file("tovrik.ini", settings_text(0) + c.setting + "\n");
    char mask[32];
    snprintf(mask, sizeof mask, "TOVRIK_CPU_FEATURES_MASK=%u", c.keeps);
    ProgramRun r = start_until_report({mask, "TOVRIK_STANDIN_WORKERS=2"});
    const std::string expected = std::string("  CPU features              ") +
                                 cpu_feature_names(features).text + "\n" + c.lines +
                                 "  compute capability        2.0\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << c.setting << " " << c.keeps << r.out;
  }
}
