// The one table of the kernels: every fact the host, the self-test, the
// tests, the benchmarks and tools/kernel_cost.py need about a kernel stands
// in its row, and nothing outside this table and the kernel's own unit
// names a kernel. A new kernel is a row here and a unit that defines
// `<function>_kernel`.
#ifndef TOVRIK_KERNEL_TABLE_H
#define TOVRIK_KERNEL_TABLE_H

#include "gpu/cpu_features.h"
#include "gpu/kernel_launch.h"

// One ROW per kernel, in the order of their numbers:
//   id, number, shown name, kernel function, limb bits of the result words,
//   the bit levels it serves (lowest bit_min, highest bit_max),
//   its rule in the automatic choice: only on devices of this major
//   compute capability (0: any), only for ranges of at most this many bit
//   levels (0: any), and its place in the order in which the rules are tried,
//   and the builds that have it (ALL_BUILDS: the CPU, CUDA and OpenCL
//   builds, from the one source of the kernel units; CPU_BUILD: the CPU
//   build alone).
// The choice takes the first kernel in that order that serves the range
// and whose conditions hold.
//
// KERNEL_ROWS are the GPU kernels, in every build (compiled by nvcc, as C++
// against the stand-in and as OpenCL C; tools/kernel_cost.py compiles them
// with nvcc); CPU_KERNEL_ROWS, with the same fields and two more, are the
// native kernels of the CPU build (64-bit limbs, several candidates
// interleaved per worker thread). Their 12th field is what the kernel's
// unit needs of the processor beyond the x86-64 baseline (cpu_features.h):
// the choice and the self-test pass over a kernel this processor cannot
// run. The GPU kernels need nothing of the processor. The 13th is the group
// size: how many candidates one worker thread tests at once, interleaved
// (the unit's DEFINE_NATIVE_KERNEL reads it from here). The choice and the
// self-test take the kernels of one family; the order of the choice counts
// within the family, so a native kernel for more features comes before the
// baseline one of the same levels and the baseline one is where it falls
// back to.
#define KERNEL_ROWS(ROW)                                                                  \
  ROW(KERNEL_71BIT_MUL24, 1, "71bit_mul24", zebul_71, 24, 1, 71, 1, 0, 1, ALL_BUILDS)     \
  ROW(KERNEL_75BIT_MUL32, 2, "75bit_mul32", zebul_75, 32, 1, 75, 0, 0, 3, ALL_BUILDS)     \
  ROW(KERNEL_95BIT_MUL32, 3, "95bit_mul32", zebul_95, 32, 1, 95, 0, 0, 5, ALL_BUILDS)     \
  ROW(KERNEL_BARRETT79_MUL32, 4, "barrett79_mul32", zebul_barrett79, 32, 64, 79, 0, 0, 2, \
      ALL_BUILDS)                                                                         \
  ROW(KERNEL_BARRETT92_MUL32, 5, "barrett92_mul32", zebul_barrett92, 32, 64, 92, 0, 1, 4, \
      ALL_BUILDS)

// The cpu64 kernels' arithmetic (cpu64_arith.h) is the baseline's 64-bit
// mulq, divq, adcq and sbbq: no BMI2 mulx, no ADX adcx or adox. The ifma52
// kernel (ifma52_arith.h) is AVX-512F and IFMA, 8 lanes by 8 vectors. The
// AVX2 kernel (avx2_arith.h, four lanes of 30-bit limbs a vector) runs
// alike at every level it serves, twice as fast as cpu64_mont80 and two to
// three times cpu64_mont96, but at 0.7 of cpu64_mont64: it comes after
// cpu64_mont64 in the choice and before the other two.
#define CPU_KERNEL_ROWS(ROW)                                                                     \
  ROW(KERNEL_CPU64_MONT64, 6, "cpu64_mont64", cpu64_mont64, 32, 1, 63, 0, 0, 2, CPU_BUILD,       \
      CPU_FEATURES_BASELINE, 8)                                                                  \
  ROW(KERNEL_CPU64_MONT80, 7, "cpu64_mont80", cpu64_mont80, 32, 1, 79, 0, 0, 4, CPU_BUILD,       \
      CPU_FEATURES_BASELINE, 8)                                                                  \
  ROW(KERNEL_CPU64_MONT96, 8, "cpu64_mont96", cpu64_mont96, 32, 1, 95, 0, 0, 5, CPU_BUILD,       \
      CPU_FEATURES_BASELINE, 8)                                                                  \
  ROW(KERNEL_IFMA52_MONT104, 9, "ifma52_mont104", ifma52_mont104, 32, 1, 95, 0, 0, 1, CPU_BUILD, \
      CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA, 64)                                          \
  ROW(KERNEL_AVX2_MONT90, 10, "avx2_mont90", avx2_mont90, 32, 1, 86, 0, 0, 3, CPU_BUILD,         \
      CPU_FEATURE_AVX2, 16)

// The builds, as the bits of a row's `builds` mask.
#define BUILD_CPU 1
#define BUILD_CUDA 2
#define BUILD_OPENCL 4
#if defined(TOVRIK_CUDA)
#define BUILD_THIS BUILD_CUDA
#elif defined(TOVRIK_OPENCL)
#define BUILD_THIS BUILD_OPENCL
#else
#define BUILD_THIS BUILD_CPU
#endif

// The 11th field, the builds that have the kernel, as a name:
// TOVRIK_BUILDS_<name> is its mask, and TOVRIK_IN_<name>(...) keeps its
// arguments in those builds only, so that a row of a kernel this build has
// no unit of stands in no table, enum or declaration of it.
#define TOVRIK_BUILDS_ALL_BUILDS (BUILD_CPU | BUILD_CUDA | BUILD_OPENCL)
#define TOVRIK_BUILDS_CPU_BUILD BUILD_CPU
#define TOVRIK_IN_ALL_BUILDS(...) __VA_ARGS__
#if BUILD_THIS == BUILD_CPU
#define TOVRIK_IN_CPU_BUILD(...) __VA_ARGS__
#else
#define TOVRIK_IN_CPU_BUILD(...)
#endif
#define TOVRIK_IN_BUILDS(builds, ...) TOVRIK_IN_##builds(__VA_ARGS__)

// The group size of each native kernel as a constant of its own,
// `<function>_group_size`, for its unit's DEFINE_NATIVE_KERNEL.
#define TOVRIK_NATIVE_GROUP_SIZE(id, number, name, function, limb_bits, lowest, highest, cc, span, \
                                 order, builds, needs, group_size)                                 \
  TOVRIK_IN_BUILDS(builds, function##_group_size = group_size, )
enum native_group_sizes { NATIVE_GROUP_SIZE_NONE = 0, CPU_KERNEL_ROWS(TOVRIK_NATIVE_GROUP_SIZE) };
#undef TOVRIK_NATIVE_GROUP_SIZE

// The largest group of any native kernel, for arrays that hold one.
#define NATIVE_GROUP_MAX 64

// The CPU build's families of native kernels, by the instructions their
// units use, in the order of what they need: id, the CPUKernels value that
// asks for the family alone, its shown name, and what its kernels need of
// the processor. A family's own kernels come first in the choice, and the
// kernels of the families before it take the levels it does not serve.
#define CPU_FAMILY_ROWS(ROW)                                 \
  ROW(CPU_FAMILY_X86_64, 2, "x86-64", CPU_FEATURES_BASELINE) \
  ROW(CPU_FAMILY_AVX2, 3, "AVX2", CPU_FEATURE_AVX2)          \
  ROW(CPU_FAMILY_AVX512_IFMA, 4, "AVX-512 IFMA", CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512IFMA)

struct cpu_family_info {
  int setting;  // the CPUKernels value
  const char *name;
  cpu_feature_mask needs;
};

extern const cpu_family_info cpu_family_table[];
extern const int cpu_family_count;

// The family a CPUKernels value asks for; NULL for any other value.
const cpu_family_info *cpu_family_by_setting(int setting);

// The last family of the table whose needs these features hold: the one the
// choice takes by default.
const cpu_family_info *cpu_family_best(cpu_feature_mask features);

// Keeps the native kernels to what a family needs (CPU_FEATURES_ALL: any):
// the choice and the self-test, through kernel_features(), then pass over
// every kernel that needs more. The processor's features themselves stay as
// they are for everything else.
void kernel_features_limit(cpu_feature_mask limit);

// The features the kernels may use: cpu_features() within the limit.
cpu_feature_mask kernel_features(void);

// Kernel numbers; KERNEL_AUTO asks tf to choose.
enum kernel_number {
  KERNEL_AUTO = 0,
// Every row has its number in every build, so that a number stays what it
// is; kernel_by_number knows only the rows of this build.
#define TOVRIK_KERNEL_NUMBER(id, number, ...) id = number,
  KERNEL_ROWS(TOVRIK_KERNEL_NUMBER) CPU_KERNEL_ROWS(TOVRIK_KERNEL_NUMBER)
#undef TOVRIK_KERNEL_NUMBER
};

// The kernel families: the GPU kernels (on a GPU, or on the CPU build's
// stand-in of the runtime) and the CPU build's native kernels.
enum kernel_family { KERNEL_FAMILY_GPU = 0, KERNEL_FAMILY_CPU = 1 };

// The arithmetic of a native kernel as one of its worker threads runs it:
// a group of group_size candidates q = 2 k[l] exp + 1 at once, their
// residues and q in the words of kernel_residue_fn.
typedef void (*kernel_group_fn)(unsigned int exp, const uint64_t *k, unsigned int (*residue)[3],
                                unsigned int (*q)[3]);
// The same group as a launch tests it: the lanes whose residue is 1 (bit l
// for lane l), nothing stored; the benchmarks' figure of one worker.
typedef uint64_t (*kernel_hits_fn)(unsigned int exp, const uint64_t *k);

struct kernel_info {
  int number;
  const char *name;      // shown in the run's lines and the results
  const char *function;  // the __global__ function
  int limb_bits;         // 24 or 32: the limbs of the factor's result words
  int bit_min_lowest;
  int bit_max_highest;
  int choice_cc_major;
  int choice_span_max;
  int choice_order;
  int family;  // KERNEL_FAMILY_GPU or KERNEL_FAMILY_CPU
  const class_kernel *kernel;
  // The native kernels' groups; 1 and NULL for the GPU kernels.
  int group_size;
  kernel_group_fn group;
  kernel_hits_fn hits;
  cpu_feature_mask needs;  // of the processor; CPU_FEATURES_BASELINE for the GPU kernels
  int builds;              // BUILD_CPU, BUILD_CUDA, BUILD_OPENCL: the builds that have it
};

extern const kernel_info kernel_table[];
extern const int kernel_count;
// The number of rows, for arrays of kernels.
#define KERNEL_COUNT_MAX 16

// The row of a kernel number; NULL for an unknown number.
const kernel_info *kernel_by_number(int number);

// The shown name, "UNKNOWN kernel" for an unknown number.
const char *kernel_name(int number);

// Whether the kernel's arithmetic covers every q of [2^bit_min, 2^bit_max).
bool kernel_serves(const kernel_info *kernel, int bit_min, int bit_max);

// Whether a processor of these features runs the kernel, and whether this
// one does and may (kernel_features()).
bool kernel_runs_with(const kernel_info *kernel, cpu_feature_mask features);
bool kernel_runnable(const kernel_info *kernel);

// The automatic kernel choice among the kernels of a family for a range on a
// device of this major compute capability, of those this processor runs; a
// family of which it runs none (the native ones in the CUDA build have no
// rows) chooses among the GPU kernels.
int choose_kernel(int family, int compute_capability_major, int bit_min, int bit_max);

// The same choice among the `count` rows of `table` on a processor of these
// features; choose_kernel is this for kernel_table and kernel_features().
int choose_kernel_in(const kernel_info *table, int count, cpu_feature_mask features, int family,
                     int compute_capability_major, int bit_min, int bit_max);

#endif
