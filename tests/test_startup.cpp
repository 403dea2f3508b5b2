// The start-up report and the device set-up's failures, on devices the
// stand-in is told to report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    "  AllowSleep                no\n";

std::string settings(int grid) {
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

const std::string kVersions =
    "\nCUDA version info\n"
    "  binary compiled for CUDA  4.0\n"
    "  CUDA driver version       4.0\n"
    "  CUDA runtime version      4.0\n";

std::string device(const char *cc, const char *mp_line) {
  return std::string("\nCUDA device info\n  name                      CPU stand-in\n") +
         "  compute capability        " + cc + "\n" +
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
  write_file("tovrik.ini", settings(c.grid));
  std::vector<std::string> env = c.env;
  env.push_back("TOVRIK_STANDIN_CLOCK_KHZ=1401000");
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
                       "  CUDA runtime version      3.0\n"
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
  write_file("tovrik.ini", settings(0));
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
        FailureCase{"h_RES",
                    {"TOVRIK_STANDIN_FAIL=hostalloc:7"},
                    "ERROR: cudaHostAlloc(h_RES) failed\n"
                    "  cudaGetLastError() returned 2: out of memory\n"},
        FailureCase{"t_RES",
                    {"TOVRIK_STANDIN_FAIL=hostalloc:8"},
                    "ERROR: cudaHostAlloc(t_RES) failed\n"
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
