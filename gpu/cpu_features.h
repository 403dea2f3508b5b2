// The processor's features that a native kernel may need beyond the x86-64
// baseline the program is built for: read from CPUID at run time, and only
// those whose register state the operating system saves (XGETBV), since a
// vector instruction whose registers the OS does not switch faults or
// corrupts another thread's state. The build has no -march flag; a kernel
// unit built for more says so in its table row, and the choice of a kernel
// and the self-test pass over a kernel whose needs this processor lacks.
// Present in both builds; in the CUDA build the kernels run on the GPU and
// need none of these.
#ifndef TOVRIK_CPU_FEATURES_H
#define TOVRIK_CPU_FEATURES_H

#include <stdint.h>

// One bit per feature.
typedef unsigned int cpu_feature_mask;

// One ROW per feature, in the order of their bits and of the start-up
// report: id, bit, shown name.
#define CPU_FEATURE_ROWS(ROW)               \
  ROW(CPU_FEATURE_AVX2, 0, "AVX2")          \
  ROW(CPU_FEATURE_BMI2, 1, "BMI2")          \
  ROW(CPU_FEATURE_ADX, 2, "ADX")            \
  ROW(CPU_FEATURE_AVX512F, 3, "AVX-512F")   \
  ROW(CPU_FEATURE_AVX512VL, 4, "AVX-512VL") \
  ROW(CPU_FEATURE_AVX512IFMA, 5, "AVX-512IFMA")

enum cpu_feature_bit {
#define TOVRIK_CPU_FEATURE_BIT(id, bit, name) id = 1u << bit,
  CPU_FEATURE_ROWS(TOVRIK_CPU_FEATURE_BIT)
#undef TOVRIK_CPU_FEATURE_BIT
};

// What a kernel for the x86-64 baseline needs (nothing of the above), and
// every feature of the rows.
enum cpu_feature_set {
  CPU_FEATURES_BASELINE = 0,
#define TOVRIK_CPU_FEATURE_OR(id, bit, name) | id
  CPU_FEATURES_ALL = 0 CPU_FEATURE_ROWS(TOVRIK_CPU_FEATURE_OR)
#undef TOVRIK_CPU_FEATURE_OR
};

// The words the features are read from: CPUID leaf 0's highest leaf, leaf
// 1's ECX (AVX, OSXSAVE), leaf 7 subleaf 0's EBX (AVX2, BMI2, ADX and the
// AVX-512 bits), and XCR0 (the register state the OS saves; 0 where OSXSAVE
// is clear, as XGETBV then faults).
struct cpuid_words {
  unsigned int max_leaf;
  unsigned int leaf1_ecx;
  unsigned int leaf7_ebx;
  uint64_t xcr0;
};

// The features those words give: AVX2 needs AVX and the OS saving the SSE
// and AVX state, the AVX-512 features need that and the opmask, ZMM_Hi256
// and Hi16_ZMM state too; BMI2 and ADX are plain instructions.
cpu_feature_mask cpu_features_from(const cpuid_words *words);

// This processor's words (all zero where there is no CPUID: on another
// architecture every kernel is a baseline one) and their features, read
// anew at every call.
cpuid_words cpuid_words_of_this_cpu(void);
cpu_feature_mask cpu_features_detected(void);

// The features the program uses: detected once, and of those only the ones
// that TOVRIK_CPU_FEATURES_MASK (a number, decimal or 0x hexadecimal, of the
// bits above; read at the same time) and cpu_features_keep keep, so that a
// run or a test can show how the program behaves on a processor without
// them.
cpu_feature_mask cpu_features(void);

// Keeps only these of the detected features from now on (CPU_FEATURES_ALL
// undoes it); for the tests.
void cpu_features_keep(cpu_feature_mask keep);

// The shown names of a mask's features, separated by blanks, in the rows'
// order; "none" for none.
struct cpu_feature_names_text {
  char text[64];
};
cpu_feature_names_text cpu_feature_names(cpu_feature_mask features);

#endif
