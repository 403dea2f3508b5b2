// Both GCC and clang (on Linux and in mingw-w64) have <cpuid.h> and take
// XGETBV as inline assembly, which needs no target flag for this unit as
// the intrinsic would; MSVC has both as intrinsics in <intrin.h>.
#include "platform/os_cpu.h"

#include <string.h>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define TOVRIK_CPUID_MSVC 1
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define TOVRIK_CPUID_GCC 1
#endif

int os_cpuid(uint32_t leaf, uint32_t subleaf, os_cpuid_registers *out) {
#if defined(TOVRIK_CPUID_MSVC)
  int r[4];
  __cpuidex(r, (int)leaf, (int)subleaf);
  out->eax = (uint32_t)r[0];
  out->ebx = (uint32_t)r[1];
  out->ecx = (uint32_t)r[2];
  out->edx = (uint32_t)r[3];
  return 1;
#elif defined(TOVRIK_CPUID_GCC)
  unsigned int a, b, c, d;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out->eax = a;
  out->ebx = b;
  out->ecx = c;
  out->edx = d;
  return 1;
#else
  (void)leaf;
  (void)subleaf;
  out->eax = out->ebx = out->ecx = out->edx = 0;
  return 0;
#endif
}

uint64_t os_xgetbv(uint32_t index) {
#if defined(TOVRIK_CPUID_MSVC)
  return (uint64_t)_xgetbv(index);
#elif defined(TOVRIK_CPUID_GCC)
  unsigned int lo, hi;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (uint64_t)hi << 32 | lo;
#else
  (void)index;
  return 0;
#endif
}

int os_cpu_brand(char text[49]) {
  text[0] = '\0';
  os_cpuid_registers r;
  if (!os_cpuid(0x80000000u, 0, &r) || r.eax < 0x80000004u) return 0;
  for (uint32_t i = 0; i < 3; i++) {
    os_cpuid(0x80000002u + i, 0, &r);
    const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    memcpy(text + 16 * i, words, sizeof words);
  }
  text[48] = '\0';
  // A processor without a name fills the leaves with zeros or blanks.
  for (const char *p = text; *p != '\0'; p++) {
    if (*p != ' ') return 1;
  }
  text[0] = '\0';
  return 0;
}
