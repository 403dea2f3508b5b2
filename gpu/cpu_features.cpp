#include "gpu/cpu_features.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/os_cpu.h"

// CPUID leaf 1, ECX.
#define CPUID1_ECX_OSXSAVE (1u << 27)
#define CPUID1_ECX_AVX (1u << 28)
// CPUID leaf 7 subleaf 0, EBX.
#define CPUID7_EBX_AVX2 (1u << 5)
#define CPUID7_EBX_BMI2 (1u << 8)
#define CPUID7_EBX_AVX512F (1u << 16)
#define CPUID7_EBX_ADX (1u << 19)
#define CPUID7_EBX_AVX512IFMA (1u << 21)
#define CPUID7_EBX_AVX512VL (1u << 31)
// XCR0: the SSE and AVX (upper YMM halves) state, and AVX-512's opmask,
// ZMM_Hi256 (upper ZMM halves of registers 0-15) and Hi16_ZMM (registers
// 16-31) state.
#define XCR0_AVX_STATE 0x06u
#define XCR0_AVX512_STATE 0xE6u

cpu_feature_mask cpu_features_from(const cpuid_words *w) {
  if (w->max_leaf < 7) return CPU_FEATURES_BASELINE;
  cpu_feature_mask found = CPU_FEATURES_BASELINE;
  if (w->leaf7_ebx & CPUID7_EBX_BMI2) found |= CPU_FEATURE_BMI2;
  if (w->leaf7_ebx & CPUID7_EBX_ADX) found |= CPU_FEATURE_ADX;
  // Without OSXSAVE the OS saves no vector state beyond SSE, whatever XCR0
  // would say.
  const bool xsave = (w->leaf1_ecx & CPUID1_ECX_OSXSAVE) != 0;
  const bool avx =
      xsave && (w->leaf1_ecx & CPUID1_ECX_AVX) != 0 && (w->xcr0 & XCR0_AVX_STATE) == XCR0_AVX_STATE;
  if (!avx) return found;
  if (w->leaf7_ebx & CPUID7_EBX_AVX2) found |= CPU_FEATURE_AVX2;
  if ((w->xcr0 & XCR0_AVX512_STATE) != XCR0_AVX512_STATE) return found;
  // The other AVX-512 sets extend the foundation; a processor that claimed
  // one of them without it could not run them.
  if (!(w->leaf7_ebx & CPUID7_EBX_AVX512F)) return found;
  found |= CPU_FEATURE_AVX512F;
  if (w->leaf7_ebx & CPUID7_EBX_AVX512VL) found |= CPU_FEATURE_AVX512VL;
  if (w->leaf7_ebx & CPUID7_EBX_AVX512IFMA) found |= CPU_FEATURE_AVX512IFMA;
  return found;
}

cpuid_words cpuid_words_of_this_cpu(void) {
  cpuid_words w = {0, 0, 0, 0};
  os_cpuid_registers r;
  if (!os_cpuid(0, 0, &r)) return w;
  w.max_leaf = r.eax;
  if (w.max_leaf >= 1 && os_cpuid(1, 0, &r)) w.leaf1_ecx = r.ecx;
  if (w.max_leaf >= 7 && os_cpuid(7, 0, &r)) w.leaf7_ebx = r.ebx;
  // XGETBV faults where OSXSAVE is clear.
  if (w.leaf1_ecx & CPUID1_ECX_OSXSAVE) w.xcr0 = os_xgetbv(0);
  return w;
}

cpu_feature_mask cpu_features_detected(void) {
  const cpuid_words w = cpuid_words_of_this_cpu();
  return cpu_features_from(&w);
}

// A number of the whole value, else every feature: a mistyped mask must not
// quietly hide features.
static cpu_feature_mask mask_of_environment(void) {
  const char *v = getenv("TOVRIK_CPU_FEATURES_MASK");
  if (v == NULL || *v == '\0') return CPU_FEATURES_ALL;
  char *end;
  unsigned long m = strtoul(v, &end, 0);
  return *end == '\0' ? (cpu_feature_mask)m : (cpu_feature_mask)CPU_FEATURES_ALL;
}

static std::atomic<cpu_feature_mask> kept{CPU_FEATURES_ALL};

cpu_feature_mask cpu_features(void) {
  static const cpu_feature_mask found = cpu_features_detected() & mask_of_environment();
  return found & kept.load(std::memory_order_relaxed);
}

void cpu_features_keep(cpu_feature_mask keep) { kept.store(keep, std::memory_order_relaxed); }

// Every name and a blank or the end after it.
#define TOVRIK_CPU_FEATURE_SIZE(id, bit, name) +sizeof(name)
static_assert(0 CPU_FEATURE_ROWS(TOVRIK_CPU_FEATURE_SIZE) <= sizeof(cpu_feature_names_text),
              "the text must hold every name");
#undef TOVRIK_CPU_FEATURE_SIZE

cpu_feature_names_text cpu_feature_names(cpu_feature_mask features) {
  cpu_feature_names_text t;
  t.text[0] = '\0';
#define TOVRIK_CPU_FEATURE_NAME(id, bit, name)  \
  if (features & id) {                          \
    if (t.text[0] != '\0') strcat(t.text, " "); \
    strcat(t.text, name);                       \
  }
  CPU_FEATURE_ROWS(TOVRIK_CPU_FEATURE_NAME)
#undef TOVRIK_CPU_FEATURE_NAME
  if (t.text[0] == '\0') strcpy(t.text, "none");
  return t;
}
