// The processor's features: their decoding from CPUID and XCR0 words, the
// detection on this machine against the kernel's own view in /proc/cpuinfo,
// the masks that hide features from the program, their names, and whether
// a kernel's needs are met.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>

#include "gpu/cpu_features.h"
#include "gpu/kernel_table.h"
#include "tests/test_support.h"

namespace {

// CPUID's bits as the processor manuals number them.
const unsigned int OSXSAVE = 1u << 27, AVX = 1u << 28;
const unsigned int AVX2 = 1u << 5, BMI2 = 1u << 8, AVX512F = 1u << 16, ADX = 1u << 19,
                   AVX512IFMA = 1u << 21, AVX512VL = 1u << 31;
const unsigned int ALL_LEAF7 = AVX2 | BMI2 | AVX512F | ADX | AVX512IFMA | AVX512VL;
// XCR0: x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM.
const uint64_t X87 = 1, SSE = 2, YMM = 4, OPMASK = 0x20, ZMM_HI256 = 0x40, HI16_ZMM = 0x80;
const uint64_t AVX_STATE = X87 | SSE | YMM,
               AVX512_STATE = AVX_STATE | OPMASK | ZMM_HI256 | HI16_ZMM;

const cpu_feature_mask PLAIN = CPU_FEATURE_BMI2 | CPU_FEATURE_ADX;
const cpu_feature_mask WITH_AVX2 = PLAIN | CPU_FEATURE_AVX2;

}  // namespace

// The OS's saved state gates the vector features, and only those; an
// AVX-512 set beyond the foundation needs the foundation.
TEST(CpuFeatures, DecodedFromCpuidAndTheSavedState) {
  const struct {
    const char *name;
    cpuid_words words;
    cpu_feature_mask want;
  } cases[] = {
      {"everything", {7, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE}, CPU_FEATURES_ALL},
      {"bits beside the features", {0xD, ~0u, ~0u, ~(uint64_t)0}, CPU_FEATURES_ALL},
      {"nothing", {7, OSXSAVE | AVX, 0, AVX512_STATE}, 0},
      {"no leaf 7", {6, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE}, 0},
      {"no CPUID at all", {0, 0, 0, 0}, 0},
      {"OS without XSAVE", {7, AVX, ALL_LEAF7, AVX512_STATE}, PLAIN},
      {"no AVX", {7, OSXSAVE, ALL_LEAF7, AVX512_STATE}, PLAIN},
      {"upper YMM halves not saved", {7, OSXSAVE | AVX, ALL_LEAF7, X87 | SSE}, PLAIN},
      {"SSE not saved", {7, OSXSAVE | AVX, ALL_LEAF7, X87 | YMM}, PLAIN},
      {"AVX state only", {7, OSXSAVE | AVX, ALL_LEAF7, AVX_STATE}, WITH_AVX2},
      {"no opmask state", {7, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE & ~OPMASK}, WITH_AVX2},
      {"no ZMM_Hi256 state", {7, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE & ~ZMM_HI256}, WITH_AVX2},
      {"no Hi16_ZMM state", {7, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE & ~HI16_ZMM}, WITH_AVX2},
      {"AVX-512 state without AVX state",
       {7, OSXSAVE | AVX, ALL_LEAF7, AVX512_STATE & ~YMM},
       PLAIN},
      {"VL and IFMA without the foundation",
       {7, OSXSAVE | AVX, ALL_LEAF7 & ~AVX512F, AVX512_STATE},
       WITH_AVX2},
      {"foundation alone",
       {7, OSXSAVE | AVX, AVX2 | AVX512F, AVX512_STATE},
       CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512F},
      {"IFMA without VL",
       {7, OSXSAVE | AVX, AVX512F | AVX512IFMA, AVX512_STATE},
       CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA},
      {"AVX2 alone", {7, OSXSAVE | AVX, AVX2, AVX_STATE}, CPU_FEATURE_AVX2},
      {"BMI2 alone", {7, 0, BMI2, 0}, CPU_FEATURE_BMI2},
      {"ADX alone", {7, 0, ADX, 0}, CPU_FEATURE_ADX},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cpu_features_from(&c.words), c.want)
        << c.name << ": " << cpu_feature_names(cpu_features_from(&c.words)).text;
  }
}

// The kernel lists a flag only for what the processor has and the kernel
// has enabled the state for: an oracle independent of our decoding.
TEST(CpuFeatures, DetectionAgreesWithProcCpuinfo) {
  std::istringstream in(read_file("/proc/cpuinfo"));
  std::string line;
  std::set<std::string> flags;
  bool found = false;
  while (!found && std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0 || line.find(':') == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    found = true;
  }
  if (!found) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const struct {
    cpu_feature_mask feature;
    const char *flag;
  } features[] = {
      {CPU_FEATURE_AVX2, "avx2"},         {CPU_FEATURE_BMI2, "bmi2"},
      {CPU_FEATURE_ADX, "adx"},           {CPU_FEATURE_AVX512F, "avx512f"},
      {CPU_FEATURE_AVX512VL, "avx512vl"}, {CPU_FEATURE_AVX512IFMA, "avx512ifma"},
  };
  const cpu_feature_mask detected = cpu_features_detected();
  cpu_feature_mask named = 0;
  for (const auto &f : features) {
    EXPECT_EQ((detected & f.feature) != 0, flags.count(f.flag) == 1) << f.flag;
    named |= f.feature;
  }
  EXPECT_EQ(named, (cpu_feature_mask)CPU_FEATURES_ALL);
  const cpuid_words words = cpuid_words_of_this_cpu();
  EXPECT_EQ(cpu_features_from(&words), detected);
}

// Kept features are the detected ones that every mask keeps (the
// environment's, when a run sets one, and the latest cpu_features_keep).
TEST(CpuFeatures, KeepMasksTheDetectedFeatures) {
  const cpu_feature_mask detected = cpu_features_detected(), usable = cpu_features();
  if (getenv("TOVRIK_CPU_FEATURES_MASK") == nullptr) {
    EXPECT_EQ(usable, detected);
  }
  EXPECT_EQ(usable & ~detected, 0u);
  for (cpu_feature_mask keep :
       {0u, (unsigned)CPU_FEATURE_AVX2, (unsigned)(CPU_FEATURE_BMI2 | CPU_FEATURE_AVX512IFMA),
        (unsigned)CPU_FEATURES_ALL & ~(unsigned)CPU_FEATURE_ADX, 0u}) {
    cpu_features_keep(keep);
    EXPECT_EQ(cpu_features(), usable & keep) << keep;
  }
  cpu_features_keep(CPU_FEATURES_ALL);
  EXPECT_EQ(cpu_features(), usable);
}

TEST(CpuFeatures, NamesInTheRowsOrder) {
  const struct {
    cpu_feature_mask features;
    const char *names;
  } cases[] = {
      {0, "none"},
      {CPU_FEATURES_ALL, "AVX2 BMI2 ADX AVX-512F AVX-512VL AVX-512IFMA"},
      {~0u, "AVX2 BMI2 ADX AVX-512F AVX-512VL AVX-512IFMA"},
      {CPU_FEATURE_AVX2, "AVX2"},
      {CPU_FEATURE_AVX512IFMA, "AVX-512IFMA"},
      {CPU_FEATURE_AVX512IFMA | CPU_FEATURE_BMI2, "BMI2 AVX-512IFMA"},
      {CPU_FEATURE_ADX | CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512VL, "ADX AVX-512F AVX-512VL"},
      {1u << 6, "none"},  // no feature has this bit
  };
  for (const auto &c : cases) EXPECT_STREQ(cpu_feature_names(c.features).text, c.names);
}

// A kernel runs where every feature it needs is there, whatever else is.
TEST(CpuFeatures, KernelRunsWhereItsNeedsAreMet) {
  kernel_info ifma = *kernel_by_number(KERNEL_BARRETT79_MUL32);
  ifma.needs = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA;
  const struct {
    cpu_feature_mask features;
    bool runs;
  } cases[] = {
      {0, false},
      {CPU_FEATURE_AVX512F, false},
      {CPU_FEATURE_AVX512IFMA, false},
      {CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA, true},
      {CPU_FEATURES_ALL, true},
      {CPU_FEATURES_ALL & ~(unsigned)CPU_FEATURE_AVX512IFMA, false},
  };
  const cpu_feature_mask usable = cpu_features();
  for (const auto &c : cases) {
    EXPECT_EQ(kernel_runs_with(&ifma, c.features), c.runs) << c.features;
    // This processor, with all but these features hidden.
    cpu_features_keep(c.features);
    EXPECT_EQ(kernel_runnable(&ifma), kernel_runs_with(&ifma, usable & c.features)) << c.features;
  }
  cpu_features_keep(CPU_FEATURES_ALL);
  // Every row of the table says what it needs; the GPU kernels need nothing
  // of the processor, so a processor without any feature runs them all.
  for (int i = 0; i < kernel_count; i++) {
    const kernel_info *k = &kernel_table[i];
    EXPECT_EQ(k->needs & ~(cpu_feature_mask)CPU_FEATURES_ALL, 0u) << k->name;
    if (k->family == KERNEL_FAMILY_GPU) {
      EXPECT_EQ(k->needs, (cpu_feature_mask)CPU_FEATURES_BASELINE) << k->name;
      EXPECT_TRUE(kernel_runs_with(k, CPU_FEATURES_BASELINE)) << k->name;
    }
  }
}
